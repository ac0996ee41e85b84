#pragma once

// The ICE servers the server hands out, in the WebRTC configuration's form:
// [{"urls":[...],"username":"...","credential":"..."}]. With a shared secret
// the credentials are the time-limited kind a TURN server checks on its own:
// username "<expiry unix seconds>:temrik", credential
// Base64(HMAC-SHA1(secret, username)).

#include <cstdint>

#include "server/config.h"
#include "shell/util.h"

namespace qel::server {

json IceServers(const TurnConfig& turn, int64_t nowSeconds);

}  // namespace qel::server

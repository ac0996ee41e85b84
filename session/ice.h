#pragma once

#include <vector>

#include "session/peer.h"
#include "shell/util.h"

namespace qel {

// The ICE server list of the server's "auth" message ("iceServers"), read
// leniently: a value that is not a list gives no servers; elements that are
// not objects, and entries without any URL, are skipped; "urls" may be one
// text or a list (non-text members ignored); "username" and "credential" are
// taken when they are texts. Order is kept.
std::vector<IceServer> parseICE(const json& value);

}  // namespace qel

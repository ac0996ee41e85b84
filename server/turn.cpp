/*
 * Builds up to two entries from the configured URLs: STUN ones without credentials, then the rest
 * with either the configured user and password or a pair derived from the secret and the current
 * time.
 */
#include "server/turn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qel::server {

json IceServers(const TurnConfig& turn, int64_t nowSeconds) {
  json list = json::array();
  if (turn.urls.empty()) return list;
  json stun = json::array(), relay = json::array();
  for (const auto& u : turn.urls) (u.starts_with("stun") ? stun : relay).push_back(u);
  if (!stun.empty()) list.push_back(json{{"urls", stun}});
  if (relay.empty()) return list;
  std::string user = turn.user, credential = turn.password;
  if (!turn.secret.empty()) {
    // With nowSeconds 1000 and ttlSeconds 600 the name begins "1600:". It must be complete before
    // the HMAC, which covers exactly these bytes.
    user = std::to_string(nowSeconds + turn.ttlSeconds) + ":temrik";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), turn.secret.data(), static_cast<int>(turn.secret.size()),
         reinterpret_cast<const unsigned char*>(user.data()), user.size(), md, &len);
    credential = base64Encode(md, len);
  }
  list.push_back(json{{"urls", relay}, {"username", user}, {"credential", credential}});
  return list;
}

}  // namespace qel::server

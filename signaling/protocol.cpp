/*
 * Builds the host's outgoing JSON messages, computes and checks the viewer's password proof, and
 * reads the server's ICE list into structs. No function here keeps state. The nonce and sid put
 * into a challenge are the values its proof is checked against, so the caller has to hold on to
 * both until the answer arrives.
 */
#include "signaling/protocol.h"

#include "shell/passwords.h"
#include "shell/version.h"

namespace qel::proto {

json helloHost(const std::string& deviceId, const std::string& deviceSecret,
               const std::string& name) {
  return json{{"t", "hello-host"},  {"deviceId", deviceId}, {"deviceSecret", deviceSecret},
              {"name", name},       {"os", kOSDisplayName}, {"platform", kOSName},
              {"version", kVersion}};
}

json challenge(const std::string& sid, const std::string& nonce) {
  return json{{"t", "challenge"}, {"sid", sid}, {"nonce", nonce}};
}

json authResult(const std::string& sid, bool ok, const std::string& reason) {
  json m{{"t", "auth-result"}, {"sid", sid}, {"ok", ok}};
  // A refusal without a given reason still carries the member, as an empty text.
  if (!ok) m["reason"] = reason;
  return m;
}

json bye(const std::string& sid, const std::string& reason) {
  return json{{"t", "bye"}, {"sid", sid}, {"reason", reason}};
}

std::string proof(std::string_view password, std::string_view nonce, std::string_view sid) {
  std::string msg;
  // The extra byte is the colon: "00ff" and "abc" make the 8-byte text "00ff:abc".
  msg.reserve(nonce.size() + 1 + sid.size());
  msg.append(nonce).append(":").append(sid);
  return hmacSha256Hex(password, msg);
}

bool proofMatches(std::string_view password, std::string_view nonce, std::string_view sid,
                  std::string_view proofText) {
  const std::string asShown = proof(password, nonce, sid);
  const std::string normalised = proof(normPass(password), nonce, sid);
  // Both comparisons always run, so the time taken does not tell which
  // form matched.
  const bool matchesShown = equalConstantTime(proofText, asShown);
  const bool matchesNormalised = equalConstantTime(proofText, normalised);
  // The results are joined only here because || skips its right side once the left is true;
  // calling the comparisons inside it would bring back the timing difference.
  return matchesShown || matchesNormalised;
}

std::vector<IceServer> parseICE(const json& value) {
  std::vector<IceServer> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (!e.is_object()) continue;
    IceServer s;
    // Uses find because operator[] on a const object requires the key to exist.
    if (auto it = e.find("urls"); it != e.end()) {
      if (it->is_array()) {
        for (const auto& u : *it)
          if (u.is_string()) s.urls.push_back(u.get<std::string>());
      } else if (it->is_string()) {
        s.urls.push_back(it->get<std::string>());
      }
    }
    s.username = str(e, "username");
    s.credential = str(e, "credential");
    // Counts entries, not characters: "urls":"" stays as one empty URL, while "urls":[1] leaves
    // none and drops the server with its credentials.
    if (!s.urls.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qel::proto

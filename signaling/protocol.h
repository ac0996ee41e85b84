#pragma once

// The messages exchanged with the signaling server. Every message is one JSON
// object whose text member "t" names its type; members are read leniently
// with str/obj/num (shell/util.h), so a missing or ill-typed member reads as
// empty and never fails a handler.
//
//   server -> host: "registered" {id}, "incoming" {sid, from{name, tech}},
//                   "auth" {sid, proof, iceServers}, "signal" {sid, data},
//                   "bye" {sid, reason}, "error" {code}
//   host -> server: "hello-host", "challenge", "auth-result", "signal",
//                   "path", "bye", "ping"

#include <string>
#include <string_view>
#include <vector>

#include "rtc/ice_server.h"
#include "shell/util.h"

namespace qel::proto {

// Reasons the host sends in "bye".
inline constexpr const char* kByeCaptureError = "capture-error";
inline constexpr const char* kByeReplaced = "replaced";
inline constexpr const char* kByeHostClosed = "host-closed";
inline constexpr const char* kByeConnectionLost = "connection-lost";

// Reasons in a refused "auth-result".
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kBadPassword = "bad-password";

// First message on every connection: who this device is and what it runs on.
// os/platform name the system this build really runs on.
json helloHost(const std::string& deviceId, const std::string& deviceSecret,
               const std::string& name);
json challenge(const std::string& sid, const std::string& nonce);
// reason is written only when ok is false.
json authResult(const std::string& sid, bool ok, const std::string& reason = {});
json bye(const std::string& sid, const std::string& reason);

// The viewer's proof of the password: lowercase hex HMAC-SHA256 keyed with the
// password's UTF-8 bytes over nonce + ":" + sid.
std::string proof(std::string_view password, std::string_view nonce, std::string_view sid);

// Checks a proof against the password as shown and against its normalised
// form. Both keys are always computed and compared over all bytes, so the
// time taken does not tell which key (if any) matched or where a wrong proof
// first differs.
[[nodiscard]] bool proofMatches(std::string_view password, std::string_view nonce,
                                std::string_view sid, std::string_view proofText);

// Reads "iceServers" of "auth": a list of objects with "urls" (a text or a
// list of texts), "username" and "credential". Anything that is not a list
// gives no servers; non-object entries are skipped; "urls" as a list keeps
// only its texts; an entry left without a URL is dropped.
std::vector<IceServer> parseICE(const json& value);

}  // namespace qel::proto

#pragma once

#include <string>
#include <string_view>

namespace qel::update {

// Whether `candidate` names a newer version than `current`. Only the first
// three dot-separated parts count, each as a decimal number; a missing part,
// or one that is not plain decimal digits ("v2", "0-beta"), counts as 0.
//   newerVersion("1.5.10", "1.5.9")    true
//   newerVersion("1.5.9.7", "1.5.9")   false (the fourth part is never read)
//   newerVersion("2.0.0-beta", "1.5.9") true ("0-beta" counts as 0)
bool newerVersion(std::string_view candidate, std::string_view current);

// The numeric part of the program's version ("1.5.9" of "1.5.9-lite"), which
// the manifest's version is compared with.
std::string appVersion();

// The update service's address for a signaling address: "wss://" becomes
// "https://", "ws://" becomes "http://", and any path is cut off
// ("ws://127.0.0.1:8080/ws" -> "http://127.0.0.1:8080"). An address shorter
// than a scheme names no service and is returned as it is; the requests made
// with it then fail.
std::string webBase(std::string_view signalingUrl);

}  // namespace qel::update

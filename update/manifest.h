#pragma once

// The signed update manifest "versions.json" and its check.
//
//   {"lite": {"version": "1.5.10",
//             "files": {"linux": {"file": "temrik-lite-1.5.10.zip",
//                                 "sha256": "<hex>", "size": 123}}}}
//
// "versions.json.sig" holds the standard Base64 of the 64-byte Ed25519
// signature over the manifest's exact bytes; white space around it is
// ignored. Other members and platform keys are ignored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/error.h"
#include "ui/ui.h"
#include "update/fetch.h"

namespace qel::update {

using PublicKey = std::array<uint8_t, 32>;

// Pure Ed25519 (no context, no pre-hash) over data.
bool verifyEd25519(const PublicKey& key, std::string_view data, std::string_view signature);

// What checkUpdate needs besides the network.
struct CheckParams {
  std::string base;      // the web base ("http://127.0.0.1:8080")
  PublicKey key{};       // the manifest's signing key
  std::string current;   // the running version's numeric part ("1.5.9")
  std::string platform;  // the manifest's platform key ("linux")
};

// The update a verified manifest offers, or none when it names no newer
// version for this platform (no entry, an empty "file", an older or equal
// version). A signature that does not decode or verify fails with
// "versions.json imzası doğrulanamadı" before the manifest is parsed.
Result<std::optional<UpdateInfo>> readManifest(std::string_view manifest, std::string_view sigText,
                                               const CheckParams& p);

// Fetches base + "/indir/versions.json" and its ".sig" and reads them.
Result<std::optional<UpdateInfo>> checkUpdate(const CheckParams& p, const HttpLimits& limits = {});

}  // namespace qel::update

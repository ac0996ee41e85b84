#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qel {

// The Ed25519 public key (32 bytes) that update manifests must be signed
// with. Built in; the environment variable QEL_UPDATE_KEY (44 characters of
// standard Base64) replaces it for a deployment that signs with its own key.
inline constexpr std::string_view kBuiltinUpdateKey =
    "ET9B6xF8OOtxaQ8Joxjkw9jUZEIW2R71Bo1TfGLYtwM=";

// Decodes standard Base64 or ends the process with a fatal message: a key
// that cannot be decoded would leave updates unverifiable.
std::vector<uint8_t> mustB64(std::string_view text);

// Process initialisation, before the main sequence: decodes the update key
// (ending the process when it is invalid) and builds the fixed tables.
// Main thread, once.
void initProcess();

// The update verification key decoded by initProcess().
const std::array<uint8_t, 32>& updateKey();

}  // namespace qel

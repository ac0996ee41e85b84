#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qel {

// The Ed25519 public key (32 bytes) that update manifests must be signed
// with. Built in; a team that signs with its own key sets "update-key" in the
// host's configuration (shell/host_config.h) or QEL_UPDATE_KEY.
inline constexpr std::string_view kBuiltinUpdateKey =
    "ET9B6xF8OOtxaQ8Joxjkw9jUZEIW2R71Bo1TfGLYtwM=";

// Decodes standard Base64 or ends the process with a fatal message: a key
// that cannot be decoded would leave updates unverifiable.
std::vector<uint8_t> mustB64(std::string_view text);

// Process initialisation, before the main sequence: decodes the built-in
// update key (ending the process when the build carries a broken one).
// Main thread, once.
void initProcess();

// Replaces the update key with the configured one (useHostConfig).
// Main thread, before any other task exists.
void setUpdateKey(const std::array<uint8_t, 32>& key);

// The update verification key: the built-in one or the configured one.
const std::array<uint8_t, 32>& updateKey();

}  // namespace qel

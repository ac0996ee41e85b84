#pragma once

#include "shell/build_version.h"

// Process-wide constants fixed for the whole run.
namespace qel {

inline constexpr const char* kVersion = QEL_BUILD_VERSION "-lite";
inline constexpr const char* kProductName = "Temrik Lite";

// The operating system and architecture this build runs on, as written in the
// log banner and told to the signaling server. They name the real build, so a
// Linux host never claims to be a Mac.
#if defined(__APPLE__)
inline constexpr const char* kOSName = "darwin";
inline constexpr const char* kOSDisplayName = "macOS";
#else
inline constexpr const char* kOSName = "linux";
inline constexpr const char* kOSDisplayName = "Linux";
#endif

#if defined(__x86_64__)
inline constexpr const char* kArchName = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kArchName = "arm64";
#else
inline constexpr const char* kArchName = "unknown";
#endif

}  // namespace qel

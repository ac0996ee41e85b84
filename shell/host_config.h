#pragma once

// Where the host finds its service: the signaling server's address, the
// update service's address and the key update manifests are signed with.
// A team sets them once in a file its package carries, so that nobody who
// needs help ever types an address.
//
//   # /etc/temrik-lite/host.conf
//   [host]
//   server=wss://destek.example.net/ws
//   update-url=https://destek.example.net
//   update-key=<44 characters of Base64>
//
// Sources, each replacing what the ones before it set (a missing file is
// skipped, a key it does not name is kept):
//   1. /etc/temrik-lite/host.conf          what the .deb installs
//   2. <installation folder>/host.conf      what the ZIP carries
//   3. <settings folder>/host.conf          the user's own
//   4. --server=URL on the command line
//   5. QEL_SERVER, QEL_UPDATE_URL, QEL_UPDATE_KEY (tests, one-off runs)
// A value that is not valid, a key the file does not know or an unreadable
// file is an error naming its source: the host then says so instead of
// connecting anywhere.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.h"

namespace qel {

inline constexpr const char* kSystemHostConfig = "/etc/temrik-lite/host.conf";
inline constexpr const char* kHostConfigName = "host.conf";

struct HostConfig {
  std::string server;      // "wss://host/ws"; never empty once loaded
  std::string updateBase;  // "https://host"; empty: derived from server
  std::array<uint8_t, 32> updateKey{};
};

// Reads the files in order (then serverArg when non-empty, then the
// environment) over the built-in update key. Fails with a Turkish text that
// names the source and the key when a value is invalid, and when no source
// names a server. Any thread; reads only what it is given and the
// environment.
Result<HostConfig> loadHostConfig(const std::vector<std::string>& files,
                                  std::string_view serverArg);

// The configuration the process runs with (serverURL() reads its server).
// Main thread, once, before any other task exists.
void useHostConfig(const HostConfig& config);
const HostConfig& hostConfig();

}  // namespace qel

#pragma once

// Device IDs by a keyed hash of the device secret, kept in a small file so
// that a host keeps its ID across restarts of the server. The secret itself
// is never stored: only HMAC-SHA256(key, secret), with a random key kept in
// its own file beside it, so a copy of the device file alone does not let
// anyone test guesses of secrets.
//
//   <dir>/id-key        64 hex digits, created once (mode 0600)
//   <dir>/devices.json  {"devices":{"<hash>":{"id":"123456789","seen":<unix s>}}}
//
// Both files are written whole under a temporary name and renamed, so a
// crash leaves the old or the new version, never half of one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "shell/error.h"

namespace qel::server {

class IdStore {
 public:
  // Opens (or creates) the files in dir; with an empty dir, everything is
  // kept in memory for this run only. maxDevices bounds the table: when it
  // is full, the offline device seen least recently is forgotten.
  static Result<IdStore> Open(const std::string& dir, size_t maxDevices);

  // The ID of the device with this secret, assigned (and saved) when new.
  Result<std::string> Assign(const std::string& secret, const std::string& wanted,
                             int64_t nowSeconds);
  // A connected host's device is never the one forgotten to make room:
  // were it, another device could be given its ID while it is in use. Going
  // offline counts as being seen then. A table full of connected devices
  // refuses new ones.
  void SetOnline(const std::string& id, bool online, int64_t nowSeconds);
  // The hash under which a secret is stored (for tests: never the secret).
  std::string HashOf(const std::string& secret) const;
  size_t Size() const { return byHash_.size(); }

 private:
  struct Entry {
    std::string id;
    int64_t seen = 0;
    bool online = false;
  };
  Result<void> save() const;
  bool evictOldest();

  std::string dir_;
  std::string key_;
  size_t maxDevices_ = 0;
  std::unordered_map<std::string, Entry> byHash_;
  std::unordered_map<std::string, std::string> hashById_;
};

// Writes data to path through a temporary file, fsync and rename, mode 0600.
Result<void> WriteFileAtomically(const std::string& path, const std::string& data);

}  // namespace qel::server

#pragma once

// Device IDs by a keyed hash of the device secret, kept on disk so that a
// host keeps its ID across restarts of the server. The secret itself is
// never stored: only HMAC-SHA256(key, secret), with a random key kept in its
// own file beside it, so a copy of the device file alone does not let anyone
// test guesses of secrets.
//
//   <dir>/id-key       64 hex digits, created once (mode 0600)
//   <dir>/devices.log  the line "qel-devices 1", then one line per change:
//                        + <hash> <id> <seen unix s> <check>   the device has this ID
//                        - <hash> <check>                      the device was forgotten
//                      <check>: the first 8 hex digits of the SHA-256 of the
//                      line before it; a later line wins over an earlier one
//
// The table lives in memory. Its owner's thread (the server's event loop)
// changes it there only; the lines go to a writer sequence ("qel-devices")
// that appends them with one fsync per batch, so a registration costs the
// same with a thousand devices or a million. A registration is answered
// before its line is on disk: a crash in that window (one batch) forgets the
// device, and the host that comes back asks for the ID it was given, which
// it gets again unless another device took it meanwhile.
//
// Crash safety: a line cut short by a crash, or one that fails its check, is
// skipped on load and the rest kept; a cut tail is removed before new lines
// follow it. Once the log has grown past kCompactFactor times what the table
// needs, the writer writes the table anew under a temporary name, syncs and
// renames it over the log. The whole-file devices.json of older servers
// ({"devices":{"<hash>":{"id":"..","seen":..}}}) is read once and replaced by
// a log.

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "shell/error.h"

namespace qel::server {

class DeviceLog;

class IdStore {
 public:
  using Hash = std::array<uint8_t, 32>;
  struct HashOfHash {
    size_t operator()(const Hash& h) const;
  };

  // Opens (or creates) the files in dir; with an empty dir, everything is
  // kept in memory for this run only. maxDevices bounds the table: when it
  // is full, the offline device seen least recently is forgotten.
  static Result<IdStore> Open(const std::string& dir, size_t maxDevices);

  IdStore();
  IdStore(IdStore&&) noexcept;
  IdStore& operator=(IdStore&&) noexcept;
  // Writes what is still waiting and joins the writer.
  ~IdStore();

  // Owner's thread. The ID of the device with this secret, assigned when
  // new; the device counts as seen now.
  Result<std::string> Assign(const std::string& secret, const std::string& wanted,
                             int64_t nowSeconds);
  // Owner's thread. A connected host's device is never the one forgotten to
  // make room: were it, another device could be given its ID while it is in
  // use. Going offline counts as being seen then. A table full of connected
  // devices refuses new ones.
  void SetOnline(const std::string& id, bool online, int64_t nowSeconds);

  // Any thread. Records connected devices as seen at nowSeconds, so that
  // after a crash they do not look long gone. The writer does this by itself
  // every kRefresh.
  void RefreshSeen(int64_t nowSeconds);
  // Any thread. Waits until every change made so far is on disk (or has
  // failed to get there, which is logged).
  void Flush();

  // The hash under which a secret is stored (for tests: never the secret).
  std::string HashOf(const std::string& secret) const;
  size_t Size() const { return byHash_.size(); }

  static constexpr std::chrono::hours kRefresh{1};
  static constexpr size_t kCompactFactor = 2;

 private:
  struct Entry {
    uint32_t id = 0;
    bool online = false;
    std::list<const Hash*>::iterator lru;  // in offline_ while offline
  };
  bool evictOldest();
  void put(const Hash& hash, const Entry& e, int64_t seen);

  std::string key_;
  size_t maxDevices_ = 0;
  std::unordered_map<Hash, Entry, HashOfHash> byHash_;
  std::unordered_map<uint32_t, const Hash*> hashById_;  // keys of byHash_
  std::list<const Hash*> offline_;  // offline devices, least recently seen first
  std::unique_ptr<DeviceLog> log_;  // null when kept in memory only
};

// Writes data to path through a temporary file, fsync and rename, mode 0600.
Result<void> WriteFileAtomically(const std::string& path, const std::string& data);

}  // namespace qel::server

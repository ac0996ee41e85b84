#pragma once

// Counters behind the server's limits. Both are bounded in the number of keys
// they hold, so a flood of new addresses or IDs cannot grow them without end.
// Not thread-safe: the server uses them on its own thread only.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace qel::server {

// At most `perMinute` events (or units of cost, such as bytes) per key in any
// minute, as a token bucket: a key regains one unit every 60000 / perMinute
// milliseconds.
class RateLimiter {
 public:
  RateLimiter(int perMinute, size_t maxKeys = 100000) : perMinute_(perMinute), maxKeys_(maxKeys) {}

  // Records one event for key at nowMs when it is within the limit and
  // returns true; false when the key has used its share (or when the table
  // is full of keys that are all still counting, which refuses rather than
  // forgets someone's history).
  bool Allow(const std::string& key, int64_t nowMs, double cost = 1.0);
  // Drops keys whose bucket has refilled completely.
  void Prune(int64_t nowMs);
  size_t Keys() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    int64_t lastMs;
  };
  double refill(Bucket& b, int64_t nowMs) const;

  int perMinute_;
  size_t maxKeys_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// Open connections per client address.
class AddressCounter {
 public:
  explicit AddressCounter(int perAddress) : perAddress_(perAddress) {}
  // Counts one more connection for addr unless it already has its share.
  bool Acquire(const std::string& addr);
  void Release(const std::string& addr);
  int Count(const std::string& addr) const;

 private:
  int perAddress_;
  std::unordered_map<std::string, int> open_;
};

}  // namespace qel::server

#pragma once

// Counters behind the server's limits. Both are bounded in the number of keys
// they hold, so a flood of new addresses or IDs cannot grow them without end.
// Not thread-safe: the server uses them on its own thread only.

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace qel::server {

// The key a client address is limited by: the address itself, or for IPv6
// its /64 ("2001:db8:1:2::/64"), which one subscriber usually holds whole.
// An IPv4 address mapped into IPv6 counts as the IPv4 address.
std::string LimitKey(const std::string& address);

// At most `perMinute` events (or units of cost, such as bytes) per key in any
// minute, as a token bucket: a key regains one unit every 60000 / perMinute
// milliseconds.
class RateLimiter {
 public:
  RateLimiter(int perMinute, size_t maxKeys = 100000) : perMinute_(perMinute), maxKeys_(maxKeys) {}

  // Records one event for key at nowMs when it is within the limit and
  // returns true; false when the key has used its share. A full table
  // forgets the key used least recently: a flood of new keys costs the
  // flooder's own history, never everyone's access.
  bool Allow(const std::string& key, int64_t nowMs, double cost = 1.0);
  // Drops keys whose bucket has refilled completely.
  void Prune(int64_t nowMs);
  size_t Keys() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    int64_t lastMs;
    std::list<std::string>::iterator use;  // its place in byUse_
  };
  double refill(Bucket& b, int64_t nowMs) const;

  int perMinute_;
  size_t maxKeys_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> byUse_;  // most recently used first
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

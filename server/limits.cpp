#include "server/limits.h"

#include <algorithm>

namespace qel::server {

double RateLimiter::refill(Bucket& b, int64_t nowMs) const {
  const double elapsed = static_cast<double>(std::max<int64_t>(0, nowMs - b.lastMs));
  b.tokens = std::min<double>(perMinute_, b.tokens + elapsed * perMinute_ / 60000.0);
  b.lastMs = nowMs;
  return b.tokens;
}

bool RateLimiter::Allow(const std::string& key, int64_t nowMs, double cost) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) Prune(nowMs);
    if (buckets_.size() >= maxKeys_) return false;
    it = buckets_.emplace(key, Bucket{static_cast<double>(perMinute_), nowMs}).first;
  }
  if (refill(it->second, nowMs) < cost) return false;
  it->second.tokens -= cost;
  return true;
}

void RateLimiter::Prune(int64_t nowMs) {
  for (auto it = buckets_.begin(); it != buckets_.end();)
    it = refill(it->second, nowMs) >= perMinute_ ? buckets_.erase(it) : std::next(it);
}

bool AddressCounter::Acquire(const std::string& addr) {
  int& n = open_[addr];
  if (n >= perAddress_) {
    if (n == 0) open_.erase(addr);
    return false;
  }
  ++n;
  return true;
}

void AddressCounter::Release(const std::string& addr) {
  auto it = open_.find(addr);
  if (it == open_.end()) return;
  if (--it->second <= 0) open_.erase(it);
}

int AddressCounter::Count(const std::string& addr) const {
  auto it = open_.find(addr);
  return it == open_.end() ? 0 : it->second;
}

}  // namespace qel::server

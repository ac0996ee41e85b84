/*
 * Turns a client address into the key it is limited by, and keeps token buckets for rates and
 * plain counts for open connections. A bucket is refilled when it is looked at, not by a timer.
 * buckets_ and byUse_ hold the same keys, and each bucket stores its own list position, so adding
 * or dropping a key must change both.
 */
#include "server/limits.h"

#include <gio/gio.h>

#include <algorithm>

namespace qel::server {

std::string LimitKey(const std::string& address) {
  GInetAddress* a = g_inet_address_new_from_string(address.c_str());
  if (!a) return address;
  std::string key = address;
  if (g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV6) {
    const auto* b = g_inet_address_to_bytes(a);
    static const guint8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b, b + 12, kMapped)) {
      key = std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) +
            "." + std::to_string(b[15]);
    } else {
      guint8 prefix[16] = {};
      std::copy(b, b + 8, prefix);
      GInetAddress* net = g_inet_address_new_from_bytes(prefix, G_SOCKET_FAMILY_IPV6);
      char* text = g_inet_address_to_string(net);
      key = std::string(text) + "/64";
      g_free(text);
      g_object_unref(net);
    }
  }
  g_object_unref(a);
  return key;
}

// At 3 a minute, 20000 ms give back 20000 * 3 / 60000 = 1 token. The cap stops an idle key from
// saving up more than one minute's share.
double RateLimiter::refill(Bucket& b, int64_t nowMs) const {
  const double elapsed = static_cast<double>(std::max<int64_t>(0, nowMs - b.lastMs));
  b.tokens = std::min<double>(perMinute_, b.tokens + elapsed * perMinute_ / 60000.0);
  b.lastMs = nowMs;
  return b.tokens;
}

bool RateLimiter::Allow(const std::string& key, int64_t nowMs, double cost) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    while (buckets_.size() >= maxKeys_ && !byUse_.empty()) {
      buckets_.erase(byUse_.back());
      byUse_.pop_back();
    }
    byUse_.push_front(key);
    it =
        buckets_.emplace(key, Bucket{static_cast<double>(perMinute_), nowMs, byUse_.begin()}).first;
  } else {
    // splice moves the node itself, so the stored iterator stays valid.
    byUse_.splice(byUse_.begin(), byUse_, it->second.use);
  }
  // A refusal takes no tokens, but the key still counts as just used.
  if (refill(it->second, nowMs) < cost) return false;
  it->second.tokens -= cost;
  return true;
}

void RateLimiter::Prune(int64_t nowMs) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (refill(it->second, nowMs) >= perMinute_) {
      byUse_.erase(it->second.use);
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

bool AddressCounter::Acquire(const std::string& addr) {
  int& n = open_[addr];
  if (n >= perAddress_) {
    // operator[] has just inserted a zero for an unknown address; with a limit of 0 it must go
    // again, or refused addresses would pile up.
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

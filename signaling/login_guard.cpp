#include "signaling/login_guard.h"

#include <algorithm>

namespace qel {

std::chrono::seconds LoginGuard::Remaining(Clock::time_point now) const {
  if (!IsLocked(now)) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(lockUntil_ - now);
}

int LoginGuard::count() const {
  return locks_ > 0 ? kFreeTries - 1 + locks_ : static_cast<int>(recent_.size());
}

std::chrono::seconds LoginGuard::Failed(Clock::time_point now) {
  // A series of locks is over only after quiet time counted from the end of
  // the last lock, so waiting out a lock does not by itself clear the count.
  if (locks_ > 0 && now - std::max(lastFail_, lockUntil_) > kQuiet) Reset();
  lastFail_ = now;
  if (locks_ == 0) {
    while (!recent_.empty() && now - recent_.front() > kQuiet) recent_.pop_front();
    recent_.push_back(now);
    if (static_cast<int>(recent_.size()) < kFreeTries) return std::chrono::seconds(0);
    recent_.clear();
  }
  ++locks_;
  const int doublings = std::min(locks_ - 1, 8);  // 60 s << 4 already passes the cap
  const auto lock = std::min<std::chrono::seconds>(kFirstLock * (1 << doublings), kMaxLock);
  lockUntil_ = now + lock;
  return lock;
}

void LoginGuard::Reset() {
  recent_.clear();
  locks_ = 0;
  lockUntil_ = {};
}

}  // namespace qel

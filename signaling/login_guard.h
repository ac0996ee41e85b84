#pragma once

#include <chrono>
#include <deque>

namespace qel {

// Limits guessing of the access password. A password has only 24 120 values
// and the server may announce a fresh viewer request as often as it likes, so
// without a limit a script could try them all within minutes.
//
// After `kFreeTries` wrong proofs within 10 minutes the guard locks for 60 s,
// doubling with each further wrong proof up to 15 min. A series of locks ends
// after 10 quiet minutes (no wrong proof and no lock running), after a correct
// proof, and when the local user picks a new password.
//
// Not thread-safe: the Host keeps it under its own mutex. Times are passed in
// so that tests need not wait.
class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kFreeTries = 5;
  static constexpr std::chrono::seconds kQuiet{600};
  static constexpr std::chrono::seconds kFirstLock{60};
  static constexpr std::chrono::seconds kMaxLock{900};

  // Whether viewers are refused at `now`.
  bool IsLocked(Clock::time_point now) const { return now < lockUntil_; }
  // Time left of the lock at `now` (zero when not locked).
  std::chrono::seconds Remaining(Clock::time_point now) const;

  // A wrong proof at `now`; returns the lock it started (zero when none).
  std::chrono::seconds Failed(Clock::time_point now);
  // A correct proof or a new password.
  void Reset();

  // Wrong proofs that count now.
  int count() const;

 private:
  std::deque<Clock::time_point> recent_;  // before the first lock of a series
  int locks_ = 0;                         // locks in the current series
  Clock::time_point lastFail_{};
  Clock::time_point lockUntil_{};
};

}  // namespace qel

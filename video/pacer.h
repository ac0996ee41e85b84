#pragma once

#include <algorithm>
#include <chrono>

namespace qel {

// Paces pictures to a frame rate by its average rather than by a fixed gap.
// Against an even schedule at the rate, a picture may be taken up to nine
// tenths of an interval early: a source that changes at the rate itself (an
// animation, a video, a clock) is taken as it changes instead of waiting for
// a slot that its phase happens to miss by up to a whole interval, and a
// source that changes faster is still taken evenly at the rate. Any span of
// time holds no more pictures than with a fixed gap: the credit stays below
// one whole picture.
//
//   Pacer p(33'333'333ns);
//   next = p.Taken(now);   // earliest time to take the next picture
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pacer(std::chrono::nanoseconds interval) : interval_(interval) {}

  // A picture was taken at t; returns the earliest time for the next one.
  Clock::time_point Taken(Clock::time_point t) {
    due_ = std::max(due_, t) + interval_;
    return due_ - interval_ * 9 / 10;
  }

 private:
  const std::chrono::nanoseconds interval_;
  Clock::time_point due_{};  // the next picture's place on the even schedule
};

}  // namespace qel

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "rtc/peer.h"

namespace qel::webrtc {

// Whether the viewer still answers. webrtcbin keeps reporting "connected"
// long after a viewer died, so the connection watches the traffic itself:
// every packet from the viewer counts as an answer, and the clock only runs
// while something the host sent (video, channel data) is unanswered — a
// viewer that has nothing to answer is not silent. Sent/Heard are called
// from streaming threads and senders; Check from the event thread.
class Liveness {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Alive, Silent, Lost };

  explicit Liveness(LivenessTimeouts t) : t_(t) {}

  // The host sent something the viewer will answer.
  void Sent(Clock::time_point now) {
    int64_t expected = 0;
    unanswered_.compare_exchange_strong(expected, ticks(now));
  }
  // A packet arrived from the viewer.
  void Heard(Clock::time_point) { unanswered_.store(0); }

  Verdict Check(Clock::time_point now) const {
    int64_t since = unanswered_.load();
    if (since == 0) return Verdict::Alive;
    auto silent = std::chrono::nanoseconds(ticks(now) - since);
    if (silent >= t_.failed) return Verdict::Lost;
    if (silent >= t_.disconnected) return Verdict::Silent;
    return Verdict::Alive;
  }

 private:
  // Never 0 for a real time point, so 0 can mean "nothing unanswered".
  static int64_t ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() | 1;
  }

  LivenessTimeouts t_;
  std::atomic<int64_t> unanswered_{0};
};

}  // namespace qel::webrtc

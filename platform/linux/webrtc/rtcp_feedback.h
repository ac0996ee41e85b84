#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

#include "rtc/track.h"

namespace qel::webrtc {

// What one compound RTCP packet from the viewer says about the path: the
// estimate of its REMB message, and from its report blocks the largest
// loss fraction and a round trip. `nowNtp` is the middle 32 bits of the NTP
// time now (the unit of a report's LSR and DLSR: 1/65536 s); a round trip
// that comes out negative or beyond 10 s (a report about a sender report
// from another clock) is left out. Malformed packets give what was read
// before the fault.
LinkFeedback parseRtcpFeedback(std::span<const uint8_t> rtcp, uint32_t nowNtp);

// The middle 32 bits of the NTP time of the real-time clock, as the RTP
// session stamps its sender reports.
uint32_t ntpMiddleNow();

// Bounds the bytes resent for lost packets to a share of the target rate:
// a token bucket filled at a quarter of it, holding half a second's worth.
// Without a target (a sender that does not follow the link) nothing is
// bounded. Thread-safe.
class ResendBudget {
 public:
  void SetTarget(int bps);
  // Whether `bytes` may be resent now; takes them from the bucket if so.
  bool Take(size_t bytes, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  int target_ = 0;   // guarded by mu_
  double tokens_ = 0;  // guarded by mu_; bytes
  std::chrono::steady_clock::time_point filled_{};  // guarded by mu_
};

}  // namespace qel::webrtc

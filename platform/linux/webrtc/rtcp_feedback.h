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
// a token bucket filled at half of it, holding half a second's worth (the
// encoder's own share shrinks by what resends take).
// Without a target (a sender that does not follow the link) nothing is
// bounded. Thread-safe.
class ResendBudget {
 public:
  void SetTarget(int bps);
  // Whether `bytes` may be resent now; takes them from the bucket if so.
  bool Take(size_t bytes, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  int target_ = 0;                                  // guarded by mu_
  double tokens_ = 0;                               // guarded by mu_; bytes
  std::chrono::steady_clock::time_point filled_{};  // guarded by mu_
};

// Spreads the video's packets in time: a key frame of a busy screen is many
// times what a slow link's queue holds, and sent at once most of it would
// be dropped there (and asked for again). Packets go out at two and a half
// times the target rate, the first few tens of kilobytes of a burst at
// once (an ordinary picture is not delayed). Without a target, or when the
// backlog would hold a packet back for more than half a second, nothing is
// delayed: a pacer never holds the picture for long. Thread-safe.
class SendPacer {
 public:
  void SetTarget(int bps);
  // How long the packet of `bytes` waits before it goes out (now);
  // accounts for it.
  std::chrono::nanoseconds Delay(size_t bytes, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  int target_ = 0;                                // guarded by mu_
  std::chrono::steady_clock::time_point free_{};  // guarded by mu_; when the pace has room again
};

}  // namespace qel::webrtc

#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "rtc/track.h"

namespace qel::webrtc {

// What one compound RTCP packet from the viewer says about the path: the
// estimate of its REMB message, and from its report blocks the largest
// loss fraction and a round trip. `nowNtp` is the middle 32 bits of the NTP
// time now (the unit of a report's LSR and DLSR: 1/65536 s); a round trip
// that comes out negative or beyond 10 s (a report about a sender report
// from another clock) is left out. Malformed packets give what was read
// before the fault.
// One report block's counters: whose stream, its extended highest sequence
// number and how many of its packets never arrived.
struct ReportBlock {
  uint32_t ssrc = 0;
  uint32_t highestSeq = 0;
  int32_t cumulativeLost = 0;
};
// `blocks`, when given, receives every report block read.
LinkFeedback parseRtcpFeedback(std::span<const uint8_t> rtcp, uint32_t nowNtp,
                               std::vector<ReportBlock>* blocks = nullptr);

// The rate that reached the viewer: the packets its reports count as
// received on the video stream (the highest sequence number's advance less
// the loss's; resent packets count on it too) over the last second or so,
// at the average size of the packets those sequence numbers covered. On a
// full link that is what the link carries, whatever went into its queue.
// Thread-safe (packets are counted on the streaming thread, reports read
// on the RTCP thread).
class DeliveryMeter {
 public:
  using Time = std::chrono::steady_clock::time_point;
  DeliveryMeter();
  // One packet of the video stream as it goes out.
  void Sent(uint32_t ssrc, uint16_t seq, size_t bytes);
  struct Delivery {
    int64_t bps = 0;
    double loss = 0;       // of the window's packets, 0..1
    int64_t expected = 0;  // packets the window's sequence numbers cover
  };
  // Over the window ending now, once reports on the video stream span half
  // a second; nothing before.
  std::optional<Delivery> Report(std::span<const ReportBlock> blocks, Time now);

 private:
  // Bytes sent up to and with the packet of `seq`, for the last packets.
  struct Mark {
    uint16_t seq = 0;
    bool set = false;
    int64_t bytes = 0;
  };
  struct Sample {
    Time at;
    int64_t highest, received;  // shifted to one line
    int64_t ours;               // the highest as the report gave it
    int64_t sent;               // packets we had sent by then
  };
  static constexpr size_t kMarks = 8192;  // more than a window's packets at the highest preset

  std::mutex mu_;
  std::optional<uint32_t> ssrc_;     // guarded by mu_
  int64_t packets_ = 0, bytes_ = 0;  // guarded by mu_; sent so far
  std::vector<Mark> marks_;          // guarded by mu_; by sequence number
  struct Raw {
    int64_t highest, received;
  };
  std::optional<Raw> behind_;                     // guarded by mu_; a report behind the last, held
  int64_t highestShift_ = 0, receivedShift_ = 0;  // guarded by mu_
  std::deque<Sample> samples_;                    // guarded by mu_; the last second and a half
};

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
// be dropped there (and asked for again). Packets go out at the pace given
// (by default two and a half times the target rate), the first few tens of
// kilobytes of a burst at once (an ordinary picture is not delayed).
// Without a target, or when the backlog would hold a packet back for more
// than a second, nothing is delayed: a pacer never holds the picture for
// long. Thread-safe.
class SendPacer {
 public:
  void SetTarget(int bps, int paceBps = 0);
  // How long the packet of `bytes` waits before it goes out (now);
  // accounts for it.
  std::chrono::nanoseconds Delay(size_t bytes, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  int target_ = 0;                                // guarded by mu_
  int pace_ = 0;                                  // guarded by mu_; 0: from the target
  std::chrono::steady_clock::time_point free_{};  // guarded by mu_; when the pace has room again
};

}  // namespace qel::webrtc

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "shell/error.h"

namespace qel {

// What the viewer reported about the path in one RTCP packet: its receive
// estimate (REMB), and from a receiver report the share of our packets lost
// since its previous report and the round trip; any of them may be missing.
// With it, the bytes the track resent for lost packets since the last one.
struct LinkFeedback {
  std::optional<int64_t> remb{};  // bits per second
  std::optional<double> loss{};   // 0..1
  std::optional<std::chrono::milliseconds> rtt{};
  int64_t resent = 0;
};

// Where the video pipeline writes its encoded pictures: one H.264 access unit
// (Annex B byte stream) per sample, with how long it is shown. The WebRTC
// peer's track implements it; tests use a recording fake. Called from the
// video pipeline's task only.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual Result<void> WriteSample(std::span<const uint8_t> data,
                                   std::chrono::microseconds duration) = 0;
  // The rate the pictures aim at now, bits per second: the track bounds
  // what it resends for lost packets by it. Called from the video
  // pipeline's task; a track that never resends ignores it.
  virtual void SetTargetRate(int bps) { (void)bps; }
};

}  // namespace qel

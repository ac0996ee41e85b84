#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "shell/error.h"

namespace qel {

// Where the video pipeline writes its encoded pictures: one H.264 access unit
// (Annex B byte stream) per sample, with how long it is shown. The WebRTC
// peer's track implements it; tests use a recording fake. Called from the
// video pipeline's task only.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual Result<void> WriteSample(std::span<const uint8_t> data,
                                   std::chrono::microseconds duration) = 0;
};

}  // namespace qel

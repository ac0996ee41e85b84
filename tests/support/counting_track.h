#pragma once

// The real track, counting the key frames that go out and passing the rest
// on: what the shaped-link test and bench watch. Pipeline task.

#include <atomic>
#include <memory>

#include "rtc/track.h"
#include "tests/support/h264_decode.h"

namespace qel::test {

class CountingTrack : public VideoTrack {
 public:
  explicit CountingTrack(std::shared_ptr<H264Track> inner) : inner_(std::move(inner)) {}
  Result<void> WriteSample(std::span<const uint8_t> data, std::chrono::microseconds d) override {
    if (isIdr(data)) ++keyFrames;
    return inner_->WriteSample(data, d);
  }
  void SetTargetRate(int bps, int paceBps) override { inner_->SetTargetRate(bps, paceBps); }
  int64_t QueuedBytes() override { return inner_->QueuedBytes(); }
  std::atomic<int> keyFrames{0};

 private:
  std::shared_ptr<H264Track> inner_;
};

}  // namespace qel::test

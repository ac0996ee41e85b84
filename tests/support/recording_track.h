#pragma once

// A VideoTrack that keeps every sample with its arrival time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "rtc/track.h"

namespace qel::test {

class RecordingTrack : public VideoTrack {
 public:
  struct Sample {
    std::vector<uint8_t> data;
    std::chrono::microseconds duration;
    std::chrono::steady_clock::time_point at;
  };

  // Called on the pipeline's task.
  Result<void> WriteSample(std::span<const uint8_t> data,
                           std::chrono::microseconds duration) override {
    std::lock_guard lock(mu_);
    samples_.push_back({{data.begin(), data.end()}, duration, std::chrono::steady_clock::now()});
    cv_.notify_all();
    return {};
  }

  std::vector<Sample> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  // What the track says is still waiting for the link.
  int64_t QueuedBytes() override { return queued.load(); }
  std::atomic<int64_t> queued{0};

  // Waits until at least n samples arrived; false at the deadline.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return samples_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Sample> samples_;
};

}  // namespace qel::test

#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qel::webrtc {

// The process's one teardown thread. Closing a connection hands its
// pipeline here, so that whoever closes never waits for GStreamer; each job
// bounds its own waits with deadlines, so one stuck pipeline delays the
// next teardown by at most that long. Jobs still queued at process exit are
// dropped with the process.
class Reaper {
 public:
  static Reaper& instance();

  // Any thread; returns at once.
  void Submit(std::function<void()> job);

  // Test hook: returns when every job submitted so far has run.
  void Drain();

  ~Reaper();

 private:
  Reaper();
  void run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t submitted_ = 0;                    // guarded by mu_
  size_t finished_ = 0;                     // guarded by mu_
  std::jthread th_;
};

}  // namespace qel::webrtc

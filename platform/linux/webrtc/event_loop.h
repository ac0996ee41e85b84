#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qel::webrtc {

// One connection's event thread: runs posted work one item at a time in
// posting order, and a tick function at a fixed interval between items.
// Handlers of the public seam run here, never on GStreamer's threads, so a
// handler may wait on the stack (statistics, Close) without deadlocking it.
class EventLoop {
 public:
  EventLoop(std::chrono::milliseconds tick, std::function<void()> onTick);
  ~EventLoop();  // Join(forever) unless already stopped or abandoned.

  // Any thread. Ignored once Join was called.
  void Post(std::function<void()> f);

  bool OnLoopThread() const { return std::this_thread::get_id() == th_.get_id(); }

  // Runs what is already queued, then ends the thread and joins it. When it
  // has not ended by the deadline (a handler that never returns) the thread
  // is detached and false is returned: the caller must then keep everything
  // the handlers use alive for good. Never call on the loop thread.
  bool Join(std::chrono::milliseconds deadline);

 private:
  void run();

  std::chrono::milliseconds tick_;
  std::function<void()> onTick_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  bool done_ = false;                        // guarded by mu_

  std::thread th_;
};

}  // namespace qel::webrtc

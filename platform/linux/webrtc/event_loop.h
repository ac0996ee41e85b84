#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "shell/task.h"

namespace qel::webrtc {

// One connection's event sequence ("qel-rtc-<n>"): runs posted work one item
// at a time in posting order, and a tick function at a fixed interval that a
// flood of posted work cannot starve. Handlers of the public seam run here,
// never on GStreamer's threads, so a handler may wait on the stack
// (statistics, Close) without deadlocking it.
class EventLoop {
 public:
  EventLoop(std::chrono::milliseconds tick, std::function<void()> onTick);
  ~EventLoop();  // Join()

  // Any thread. Dropped once Join has run.
  void Post(std::function<void()> f);

  bool OnLoopThread() const { return seq_.IsCurrent(); }

  // Runs what is already queued, stops the tick and joins the thread. A
  // handler that never returns would hold this up: handlers bound their own
  // waits on the stack. Never on the loop thread; later calls return at once.
  void Join();

 private:
  void scheduleTick();  // loop thread, or the constructor

  const std::chrono::milliseconds tick_;
  const std::function<void()> onTick_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  TaskHandle nextTick_;   // guarded by mu_
  ThreadSequence seq_;    // last: its thread starts after the fields above exist
};

}  // namespace qel::webrtc

#pragma once

// A Sequence on a GLib main context that some thread already iterates (the
// UI thread's default context, the signaling thread's own). Posted work runs
// in posting order: one mutex-guarded queue drained by one idle source, never
// a mix of GLib sources whose different priorities would reorder them.
// Delayed work runs from a GLib timeout on the same context; a cancelled task
// never runs, and its timeout is removed when the next delayed posts sweep
// the finished ones (or at Stop). The clock is the system's (GLib's
// monotonic time and std::chrono::steady_clock are the same clock here).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>

#include "shell/task.h"

namespace qel {

class ContextSequence final : public Sequence {
 public:
  // ctx null: the default main context. Holds a reference to it.
  ContextSequence(std::string name, GMainContext* ctx);
  ~ContextSequence() override;  // Stop()
  ContextSequence(const ContextSequence&) = delete;
  ContextSequence& operator=(const ContextSequence&) = delete;

  // Work posted while no thread iterates the context waits for one.
  void Post(std::function<void()> task) override;
  TaskHandle PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override;
  // True on the thread that owns (iterates) the context.
  bool IsCurrent() const override;
  const Clock& GetClock() const override { return SystemClock(); }
  const std::string& Name() const override { return name_; }

  // Drops waiting work and cancels the delayed tasks; later posts are
  // dropped. Any thread; a task already running finishes.
  void Stop();

 private:
  struct Timer {
    std::shared_ptr<DelayedTask> task;
    GSource* source;  // a reference of ours
    std::chrono::steady_clock::time_point due;
    uint64_t order;  // posting order, for tasks due at the same time
  };
  static int drainCb(void* self);  // the context's thread; a GSourceFunc
  bool drain();
  // A timeout fired: runs every delayed task that is due by now, earliest
  // first, the fired one included. GLib dispatches timeouts that became
  // ready in one iteration in the order they were attached, which would let
  // a long delay posted first run before a short one posted later. The
  // context's thread.
  void runDue(const std::shared_ptr<DelayedTask>& fired);
  void sweepTimers();  // mu_ held

  const std::string name_;
  GMainContext* const ctx_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  GSource* drainSource_ = nullptr;           // guarded by mu_: attached while work waits
  std::vector<Timer> timers_;                // guarded by mu_
  size_t sweepAt_ = 32;                      // guarded by mu_
  uint64_t nextOrder_ = 0;                   // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
};

}  // namespace qel

#pragma once

// A clock and a sequence that move only when the test says so, so that timers
// (grace periods, delayed closes, retry schedules) are tested without waiting
// in real time.
//
//   ManualClock clock;
//   ManualSequence seq(clock);
//   component.Start(seq);
//   seq.AdvanceBy(15s);   // runs every task that falls due, in due-time order
//
// Posting is thread-safe, so a component may post from a thread of its own;
// tasks run only inside RunUntilIdle/AdvanceBy, on the test's thread.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/task.h"

namespace qel {

class ManualClock final : public Clock {
 public:
  // Starts far from zero so that "now minus a duration" never underflows.
  ManualClock() : now_(std::chrono::hours(1000)) {}

  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void Set(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point now_;  // guarded by mu_
};

class ManualSequence final : public Sequence {
 public:
  explicit ManualSequence(ManualClock& clock, std::string name = "manual")
      : clock_(clock), name_(std::move(name)) {}
  ~ManualSequence() override { Stop(); }

  void Post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    if (!stopped_) queue_.push_back(std::move(task));
  }

  TaskHandle PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto delayed = std::make_shared<DelayedTask>(std::move(task));
    std::lock_guard lock(mu_);
    if (stopped_)
      delayed->Cancel();
    else
      timers_.Push(clock_.Now() + delay, delayed);
    return TaskHandle(delayed);
  }

  bool IsCurrent() const override {
    std::lock_guard lock(mu_);
    return running_ && runner_ == std::this_thread::get_id();
  }
  const Clock& GetClock() const override { return clock_; }
  const std::string& Name() const override { return name_; }

  // Runs posted tasks, and delayed tasks due now, until none is left,
  // including those they post. Returns how many ran (cancelled ones not
  // counted).
  int RunUntilIdle() {
    int ran = 0;
    while (auto r = runOne(clock_.Now())) ran += r > 0;
    return ran;
  }

  // Moves the clock forward by `d`, stopping at each delayed task's due time
  // to run it (and what it posts) with the clock showing that time.
  int AdvanceBy(std::chrono::steady_clock::duration d) {
    auto target = clock_.Now() + d;
    int ran = RunUntilIdle();
    while (true) {
      std::chrono::steady_clock::time_point next;
      {
        std::lock_guard lock(mu_);
        if (timers_.Empty() || timers_.NextDue() > target) break;
        next = timers_.NextDue();
      }
      if (next > clock_.Now()) clock_.Set(next);
      ran += RunUntilIdle();
    }
    clock_.Set(target);
    return ran + RunUntilIdle();
  }

  // Drops every waiting task; later posts are dropped too.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::shared_ptr<DelayedTask>> timers;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(queue_);
      timers = timers_.TakeAll();
    }
    for (auto& t : timers) t->Cancel();
  }

  // Tasks waiting to run now or later (cancelled delayed tasks included
  // until they fall due).
  bool HasPending() const {
    std::lock_guard lock(mu_);
    return !queue_.empty() || !timers_.Empty();
  }

 private:
  // 0 when nothing was due, 1 when a task ran, -1 when a cancelled one was
  // taken.
  int runOne(std::chrono::steady_clock::time_point now) {
    std::function<void()> task;
    std::shared_ptr<DelayedTask> delayed;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else if (!(delayed = timers_.PopDue(now))) {
        return 0;
      }
      running_ = true;
      runner_ = std::this_thread::get_id();
    }
    bool ran = true;
    if (task)
      task();
    else
      ran = delayed->RunIfPending();
    std::lock_guard lock(mu_);
    running_ = false;
    return ran ? 1 : -1;
  }

  ManualClock& clock_;
  const std::string name_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  TimerHeap timers_;                         // guarded by mu_
  bool running_ = false;                     // guarded by mu_
  std::thread::id runner_;                   // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
};

}  // namespace qel

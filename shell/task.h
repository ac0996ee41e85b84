#pragma once

// The one way work is started in the host.
//
//   Sequence      work posted to it runs one task at a time, in posting order;
//                 delayed work is timed by the sequence's Clock and can be
//                 cancelled through its TaskHandle.
//   ThreadSequence  a Sequence with a named thread of its own (signaling, one
//                 per session, ...).
//   BlockingPool  a few named threads for calls into the desktop that may
//                 block (clipboard, dialogs, opening folders), with a bounded
//                 queue so that a flood of requests cannot grow it.
//   StopFlag      a once-raised stop signal with an interruptible wait, for
//                 the few loops that must block between rounds.
//
// Components receive the Sequence, pool and Clock they use from whoever builds
// them and never start threads of their own. Tests run them on a
// ManualSequence/ManualClock (tests/support/manual_sequence.h).
//
// Example:
//   ThreadSequence seq("qel-signal");
//   seq.Post([] { ... });                      // runs soon, after earlier posts
//   TaskHandle grace = seq.PostDelayed(15s, [] { ... });
//   grace.Cancel();                            // never runs now
//   seq.Stop();                                // joins; also done by ~ThreadSequence

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel {

// The source of time for timers. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock();
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

// The monotonic clock of the machine; lives for the whole process.
const Clock& SystemClock();

// The shared state of one delayed task, held by its sequence and by every
// copy of its TaskHandle. Sequence implementations create one per
// PostDelayed and call RunIfPending when it falls due; everything else uses
// TaskHandle.
class DelayedTask {
 public:
  explicit DelayedTask(std::function<void()> task);

  // Runs the task unless it was cancelled or has already started; true when
  // it ran. The task's function is released before this returns.
  bool RunIfPending();
  // True when the task was still pending and now never runs. The function
  // (and whatever it captured) is destroyed here, outside the lock.
  bool Cancel();
  bool Pending() const;

 private:
  mutable std::mutex mu_;
  std::function<void()> task_;  // guarded by mu_; empty once started or cancelled
  bool pending_ = true;         // guarded by mu_
};

// A copyable handle of one delayed task. Cancel from any thread: a task that
// has not started never runs. Cancelling from another task of the same
// sequence is race-free, since the two never run at once. A default handle is
// empty: Cancel does nothing and Pending is false.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<DelayedTask> task) : task_(std::move(task)) {}

  void Cancel();
  bool Pending() const;

 private:
  std::shared_ptr<DelayedTask> task_;
};

class Sequence {
 public:
  virtual ~Sequence();

  // Any thread. Tasks run one at a time in posting order; after the sequence
  // stopped, a posted task is dropped silently.
  virtual void Post(std::function<void()> task) = 0;
  // Any thread. Runs the task once the sequence's clock has moved on by
  // `delay`; tasks due at the same time run in posting order.
  virtual TaskHandle PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // True when the caller is running a task of this sequence.
  virtual bool IsCurrent() const = 0;
  virtual const Clock& GetClock() const = 0;
  virtual const std::string& Name() const = 0;
};

// Orders delayed tasks by due time, then by posting order. Shared by the
// sequences that keep their own timer heap.
class TimerHeap {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void Push(TimePoint due, std::shared_ptr<DelayedTask> task);
  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  // Due time of the earliest entry; only when not Empty.
  TimePoint NextDue() const { return entries_.front().due; }
  // Removes and returns the earliest entry when it is due at `now`.
  std::shared_ptr<DelayedTask> PopDue(TimePoint now);
  // Removes everything, for a sequence that stops.
  std::vector<std::shared_ptr<DelayedTask>> TakeAll();

 private:
  struct Entry {
    TimePoint due;
    uint64_t order;
    std::shared_ptr<DelayedTask> task;
  };
  void dropCancelled();

  std::vector<Entry> entries_;  // a min-heap on (due, order)
  uint64_t nextOrder_ = 0;
  // Cancelled entries stay until due; a timer that is restarted over and over
  // (a grace period renewed per message) would otherwise pile them up, so
  // the heap is swept whenever it has doubled since the last sweep.
  size_t sweepAt_ = 64;
};

// A Sequence on a named thread of its own.
class ThreadSequence final : public Sequence {
 public:
  // `name` becomes the thread's name (cut to 15 characters, the system's
  // limit), e.g. "qel-signal", "qel-sess-3". `clock` must outlive this.
  explicit ThreadSequence(std::string name, const Clock& clock = SystemClock());
  ~ThreadSequence() override;  // Stop()

  void Post(std::function<void()> task) override;
  TaskHandle PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override;
  bool IsCurrent() const override;
  const Clock& GetClock() const override { return clock_; }
  const std::string& Name() const override { return name_; }

  // Runs no further task, cancels the delayed ones, waits for the running
  // task and joins the thread. Any thread but its own; later calls return at
  // once. From a task of this sequence it only stops further tasks (the
  // join is left to the destructor, which must then run elsewhere).
  void Stop();

 private:
  void run();

  const std::string name_;
  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  TimerHeap timers_;                         // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::mutex joinMu_;                        // serialises concurrent Stop calls
  std::thread thread_;
  std::thread::id threadId_;
};

// A few threads for blocking calls into the desktop. Tasks run in any order
// and concurrently when threads > 1.
class BlockingPool {
 public:
  // Threads are named `name` with a number appended when threads > 1 (cut to
  // 15 characters). threads >= 1; maxQueued is the most tasks waiting for a
  // thread at once.
  BlockingPool(std::string name, int threads, size_t maxQueued);
  ~BlockingPool();  // Stop()

  // Any thread. False when the queue is full or the pool stopped; the task is
  // then destroyed without running.
  [[nodiscard]] bool TryPost(std::function<void()> task);
  // Waits for running tasks and joins the threads; queued tasks that have not
  // started are dropped. Not from one of the pool's own tasks.
  void Stop();

 private:
  void work();

  const std::string name_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::mutex joinMu_;
  std::vector<std::thread> threads_;
};

// A stop signal raised once, with a wait that ends early when it is raised.
// All operations from any thread.
class StopFlag {
 public:
  void Raise();
  bool Raised() const;
  // Waits up to `d`; true when the flag is (or becomes) raised, false when
  // the whole time passed without it.
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

// Names the calling thread (cut to the system's 15-character limit), for
// threads the product starts outside the types above.
void NameThisThread(const std::string& name);

// Runs one task of a sequence: a task that throws must not take its thread,
// and with it the process, down; the exception is logged with `where` (the
// sequence's name) and dropped.
void RunGuarded(const std::string& where, const std::function<void()>& task);

}  // namespace qel

/*
 * Runs posted and delayed functions on dedicated threads, holding a queue's lock only for
 * bookkeeping and not while a task runs. Work goes from Post, PostDelayed or TryPost into a queue
 * or timer heap, and a worker loop takes it out one piece at a time. A delayed task is shared
 * between the heap and its handles, and its own mutex settles once whether it runs or is
 * cancelled. Stopping follows a fixed order: set the flag and take the waiting work under the
 * lock, wake the threads, destroy that work, then join.
 */
#include "shell/task.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "shell/log.h"

namespace qel {

namespace {

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

void RunGuarded(const std::string& where, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logf("%s: görev hatası: %s", where.c_str(), e.what());
  } catch (...) {
    logf("%s: görev hatası", where.c_str());
  }
}

Clock::~Clock() = default;
Sequence::~Sequence() = default;

// One object for the whole process, built on first use; ThreadSequence::run compares addresses
// with it to recognise the system clock.
const Clock& SystemClock() {
  static const SteadyClock clock;
  return clock;
}

void NameThisThread(const std::string& name) {
  // The limit is 16 bytes with the terminator. A longer name makes the call fail instead of being
  // shortened, so it is cut here.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// ---- DelayedTask / TaskHandle ----

DelayedTask::DelayedTask(std::function<void()> task) : task_(std::move(task)) {}

// pending_ turns false before the function runs, and the lock is free by then, so a task may call
// Cancel or Pending on its own handle without deadlock; Cancel then returns false.
bool DelayedTask::RunIfPending() {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    if (!pending_) return false;
    pending_ = false;
    task = std::move(task_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    task_ = nullptr;
  }
  if (task) task();
  return true;
}

bool DelayedTask::Cancel() {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    if (!pending_) return false;
    pending_ = false;
    task = std::move(task_);
    task_ = nullptr;
  }
  return true;  // `task` is destroyed here, outside the lock
}

bool DelayedTask::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void TaskHandle::Cancel() {
  if (task_) task_->Cancel();
}

bool TaskHandle::Pending() const {
  return task_ && task_->Pending();
}

// ---- TimerHeap ----

namespace {
// Reversed on purpose: the standard heap functions keep the greatest element in front, so ordering
// by "later" puts the earliest there. With equal due times, order 3 comes out before order 5.
struct Later {
  template <typename E>
  bool operator()(const E& a, const E& b) const {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
  }
};
}  // namespace

void TimerHeap::Push(TimePoint due, std::shared_ptr<DelayedTask> task) {
  if (entries_.size() >= sweepAt_) dropCancelled();
  entries_.push_back(Entry{due, nextOrder_++, std::move(task)});
  std::push_heap(entries_.begin(), entries_.end(), Later{});
}

// Cancelled entries are returned as well; RunIfPending then does nothing for them.
std::shared_ptr<DelayedTask> TimerHeap::PopDue(TimePoint now) {
  if (entries_.empty() || entries_.front().due > now) return nullptr;
  std::pop_heap(entries_.begin(), entries_.end(), Later{});
  auto task = std::move(entries_.back().task);
  entries_.pop_back();
  return task;
}

// The result is in heap order, not due order, which is enough for cancelling everything.
std::vector<std::shared_ptr<DelayedTask>> TimerHeap::TakeAll() {
  std::vector<std::shared_ptr<DelayedTask>> all;
  all.reserve(entries_.size());
  for (auto& e : entries_) all.push_back(std::move(e.task));
  entries_.clear();
  return all;
}

void TimerHeap::dropCancelled() {
  // Pending() takes the task's mutex while the caller holds the sequence's, so the lock order is
  // sequence first, then task.
  std::erase_if(entries_, [](const Entry& e) { return !e.task->Pending(); });
  // Erasing from the middle breaks the heap order, so it is rebuilt. With 20 entries left the next
  // sweep comes at 64, with 50 left at 100.
  std::make_heap(entries_.begin(), entries_.end(), Later{});
  sweepAt_ = std::max<size_t>(64, entries_.size() * 2);
}

// ---- ThreadSequence ----

ThreadSequence::ThreadSequence(std::string name, const Clock& clock)
    : name_(std::move(name)), clock_(clock) {
  // Started in the body, once the mutex, queue and timer heap that run() uses exist.
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
}

ThreadSequence::~ThreadSequence() {
  Stop();
}

void ThreadSequence::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // `task` is destroyed on return, outside the lock
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

TaskHandle ThreadSequence::PostDelayed(std::chrono::milliseconds delay,
                                       std::function<void()> task) {
  auto delayed = std::make_shared<DelayedTask>(std::move(task));
  // The delay counts from this call, not from when the thread next looks at its timers.
  auto due = clock_.Now() + delay;
  bool accepted = false;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      timers_.Push(due, delayed);
      accepted = true;
    }
  }
  if (!accepted) {
    delayed->Cancel();
    return TaskHandle(std::move(delayed));
  }
  // The thread may be sleeping towards a later timer, so it has to wake and work out its wait
  // again.
  cv_.notify_one();
  return TaskHandle(std::move(delayed));
}

bool ThreadSequence::IsCurrent() const {
  return std::this_thread::get_id() == threadId_;
}

void ThreadSequence::Stop() {
  // Waiting work is moved here and destroyed after unlocking, since a captured object's destructor
  // may call back into Post.
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<DelayedTask>> timers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    timers = timers_.TakeAll();
  }
  cv_.notify_all();
  // This comes before the join because the running task may be waiting for something that only a
  // dropped task's captures release.
  for (auto& t : timers) t->Cancel();
  dropped.clear();
  // A thread cannot join itself.
  if (IsCurrent()) return;
  std::lock_guard join(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void ThreadSequence::run() {
  NameThisThread(name_);
  // A manual clock does not wake this thread when it moves, so a sequence on
  // one re-reads it now and then; the system clock is waited on directly.
  const bool systemClock = &clock_ == &SystemClock();
  std::unique_lock lock(mu_);
  // The lock is held except while a task runs. Each round runs one task at most, then checks
  // stopping_ and the timers afresh.
  while (!stopping_) {
    // A due timer goes before posted work, so that a flood of posts (a bulk
    // transfer's events) cannot starve a periodic check.
    auto now = clock_.Now();
    if (auto due = timers_.PopDue(now)) {
      lock.unlock();
      RunGuarded(name_, [&] { due->RunIfPending(); });
      due.reset();
      lock.lock();
      continue;
    }
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunGuarded(name_, task);
      task = nullptr;  // captures are released before the lock is taken again
      lock.lock();
      continue;
    }
    if (timers_.Empty()) {
      cv_.wait(lock);
    } else {
      // Positive, since PopDue found nothing due at the same `now`. On a manual clock a timer one
      // hour away is looked at about every 5 ms of real time.
      auto wait = timers_.NextDue() - now;
      if (!systemClock)
        wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(5));
      cv_.wait_for(lock, wait);
    }
  }
}

// ---- BlockingPool ----

BlockingPool::BlockingPool(std::string name, int threads, size_t maxQueued)
    : name_(std::move(name)), maxQueued_(maxQueued) {
  int n = std::max(threads, 1);
  threads_.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Three threads of "qel-pool" become "qel-pool-0" to "qel-pool-2".
    std::string threadName = n == 1 ? name_ : name_ + "-" + std::to_string(i);
    threads_.emplace_back([this, threadName] {
      NameThisThread(threadName);
      work();
    });
  }
}

BlockingPool::~BlockingPool() {
  Stop();
}

bool BlockingPool::TryPost(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Only waiting tasks count: with one busy thread and maxQueued 2, a third accepted task is the
    // most there can be.
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void BlockingPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();
  std::lock_guard join(joinMu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    // The condition is tested before sleeping, so a notify sent while this thread was busy is not
    // lost.
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RunGuarded(name_, task);
    task = nullptr;
    lock.lock();
  }
}

// ---- StopFlag ----

void StopFlag::Raise() {
  {
    // Set under the lock, so a waiter cannot check the flag, miss the change and then sleep
    // through the notify.
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopFlag::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool StopFlag::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return raised_; });
}

}  // namespace qel

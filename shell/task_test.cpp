/*
 * Exercises the sequences, the pool, the stop flag and the timer heap, mostly with real threads.
 * Promises and futures mark the points where threads must meet, instead of sleeps, and the waits
 * on them from the test's thread are mostly bounded, so a lost wake-up shows as a failure. The
 * stop tests share one trick: the running task is blocked until a waiting task is destroyed, which
 * proves the order of dropping and joining. The ManualSequence test moves its clock by hand and
 * can therefore compare exact times.
 */
#include "shell/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/manual_sequence.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // generous: only reached when something is broken

// Runs a function when destroyed: shows when a sequence drops a task.
class OnDestroy {
 public:
  explicit OnDestroy(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Not copyable, so fn_ runs once. Tasks are std::functions and need copyable captures, so they
  // hold this through a shared_ptr, and the last copy to go triggers it.
  OnDestroy(const OnDestroy&) = delete;
  OnDestroy& operator=(const OnDestroy&) = delete;
  ~OnDestroy() { fn_(); }

 private:
  std::function<void()> fn_;
};

std::string threadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Posts a task and waits for it, so that everything posted before has run.
void drain(Sequence& seq) {
  // Relies on posting order and covers posted work only; timers that are not yet due are not
  // waited for. Waiting on the future also makes plain variables written by earlier tasks readable
  // here.
  std::promise<void> done;
  seq.Post([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
}

TEST(ThreadSequence, RunsPostsInOrderFromEveryThreadOnItsNamedThread) {
  ThreadSequence seq("qel-sequence-with-a-long-name");
  std::vector<int> seen;  // touched only by the sequence's tasks
  std::string name;
  bool current = false;
  // The bases 0 and 1000 tell the two posters apart in the mixed result.
  auto poster = [&](int base) {
    for (int i = 0; i < 200; ++i) seq.Post([&seen, v = base + i] { seen.push_back(v); });
  };
  std::thread a(poster, 0), b(poster, 1000);
  a.join();
  b.join();
  seq.Post([&] {
    name = threadName();
    current = seq.IsCurrent();
  });
  drain(seq);

  EXPECT_EQ(name, "qel-sequence-wi");  // cut to the system's limit
  EXPECT_TRUE(current);
  EXPECT_FALSE(seq.IsCurrent());
  ASSERT_EQ(seen.size(), 400u);
  // Each starts one below its poster's first value, 0 and 1000. The two threads may interleave
  // freely, so only the order within each is checked.
  int lastA = -1, lastB = 999;
  for (int v : seen) {
    int& last = v < 1000 ? lastA : lastB;
    EXPECT_EQ(v, last + 1) << "posting order of one thread lost";
    last = v;
  }
}

TEST(ThreadSequence, DelayedTasksRunByDueTimeAndCancelledOnesNever) {
  ThreadSequence seq("qel-test");
  std::vector<std::string> ran;  // touched only by the sequence's tasks
  std::promise<void> done;
  // Posted first but due last, so the result shows ordering by due time; as the latest timer it
  // also signals the end.
  seq.PostDelayed(30ms, [&] {
    ran.push_back("30");
    done.set_value();
  });
  seq.PostDelayed(10ms, [&] { ran.push_back("10"); });
  TaskHandle cancelled = seq.PostDelayed(5ms, [&] { ran.push_back("cancelled"); });
  // Same due time as its canceller, posted after it: the cancel must win.
  TaskHandle victim;
  seq.PostDelayed(20ms, [&] {
    ran.push_back("20");
    victim.Cancel();
  });
  victim = seq.PostDelayed(20ms, [&] { ran.push_back("victim"); });
  EXPECT_TRUE(cancelled.Pending());
  cancelled.Cancel();
  EXPECT_FALSE(cancelled.Pending());

  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(ran, (std::vector<std::string>{"10", "20", "30"}));
  EXPECT_FALSE(victim.Pending());
}

TEST(ThreadSequence, StopDropsWaitingWorkWaitsForTheRunningTaskAndRefusesMore) {
  auto seq = std::make_unique<ThreadSequence>("qel-test");
  std::promise<void> started, release;
  std::atomic<bool> finished{false}, droppedRan{false}, lateRan{false};
  seq->Post([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  // Without this wait Stop could find the task still queued and drop it, and `finished` would stay
  // false.
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  // The running task is released only when Stop destroys this dropped one,
  // so Stop must drop before it joins and must join before it returns.
  auto guard = std::make_shared<OnDestroy>([&] { release.set_value(); });
  seq->Post([&, guard] { droppedRan = true; });
  // The queued lambda now holds the only reference, so destroying it is what releases the running
  // task.
  guard.reset();
  TaskHandle timer = seq->PostDelayed(1h, [] {});

  seq->Stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(droppedRan);
  EXPECT_FALSE(timer.Pending());

  seq->Post([&] { lateRan = true; });
  // A refused timer comes back already cancelled, even with no delay.
  EXPECT_FALSE(seq->PostDelayed(0ms, [&] { lateRan = true; }).Pending());
  seq->Stop();  // a second Stop returns at once
  seq.reset();
  EXPECT_FALSE(lateRan);
}

TEST(ThreadSequence, ATaskMayStopItsOwnSequence) {
  auto seq = std::make_unique<ThreadSequence>("qel-test");
  std::atomic<bool> afterRan{false};
  std::promise<void> stopped;
  // Called from its own task, Stop returns without joining, so the promise below can still be set.
  seq->Post([&] {
    seq->Stop();
    stopped.set_value();
  });
  // May arrive before or after the Stop: it is then dropped from the queue or refused, and must
  // not run either way.
  seq->Post([&] { afterRan = true; });
  ASSERT_EQ(stopped.get_future().wait_for(kWait), std::future_status::ready);
  seq.reset();  // joins here, on the test's thread
  EXPECT_FALSE(afterRan);
}

TEST(ThreadSequence, ATaskThatThrowsIsLoggedAndTheSequenceGoesOn) {
  test::LogCapture log;
  ThreadSequence seq("qel-test");
  seq.Post([] { throw std::runtime_error("boom"); });
  // That this returns at all shows the thread survived the exception.
  drain(seq);
  EXPECT_TRUE(log.Contains("qel-test"));
  EXPECT_TRUE(log.Contains("boom"));
}

TEST(BlockingPool, RefusesWorkBeyondItsQueueAndDropsWaitingWorkOnStop) {
  // One thread and two waiting places: the running task and two more are accepted, the fourth is
  // refused.
  BlockingPool pool("qel-pool", 1, 2);
  std::promise<void> started, release;
  std::atomic<bool> finished{false}, queuedRan{false};
  std::string name;
  ASSERT_TRUE(pool.TryPost([&] {
    name = threadName();
    started.set_value();
    release.get_future().wait();
    finished = true;
  }));
  // The first task must have left the queue, or it would take one of the two places counted below.
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  auto guard = std::make_shared<OnDestroy>([&] { release.set_value(); });
  EXPECT_TRUE(pool.TryPost([&, guard] { queuedRan = true; }));
  EXPECT_TRUE(pool.TryPost([&, guard] { queuedRan = true; }));
  EXPECT_FALSE(pool.TryPost([&, guard] { queuedRan = true; })) << "queue bound not kept";
  // The refused task's copy is already gone, so `release` now depends on the two queued tasks
  // alone.
  guard.reset();

  // Would hang if the pool joined its thread before destroying the queued tasks.
  pool.Stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queuedRan);
  // A pool with a single thread uses the name without a number.
  EXPECT_EQ(name, "qel-pool");
  EXPECT_FALSE(pool.TryPost([] {}));
}

TEST(BlockingPool, RunsTasksConcurrentlyOnNumberedThreads) {
  BlockingPool pool("qel-pool", 2, 8);
  // Both tasks wait for each other: only two threads can finish them.
  std::promise<std::string> first, second;
  // Shared futures, because each result is read both by the other task and by the test; the tasks
  // capture their own copies.
  auto f1 = first.get_future().share(), f2 = second.get_future().share();
  ASSERT_TRUE(pool.TryPost([&, f2] {
    first.set_value(threadName());
    f2.wait();
  }));
  ASSERT_TRUE(pool.TryPost([&, f1] {
    second.set_value(threadName());
    f1.wait();
  }));
  ASSERT_EQ(f1.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(f1.get(), f2.get());
  // rfind with position 0 tests for a prefix; which number each task gets is left open.
  EXPECT_EQ(f1.get().rfind("qel-pool-", 0), 0u) << f1.get();
  pool.Stop();
}

TEST(StopFlag, WaitEndsWhenRaisedAndStaysRaised) {
  StopFlag flag;
  EXPECT_FALSE(flag.WaitFor(1ms));
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    // Set before the wait begins, so Raise may come before or after the waiter sleeps; both must
    // end in true.
    waiting.set_value();
    return flag.WaitFor(1h);
  });
  waiting.get_future().wait();
  flag.Raise();
  ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready) << "raise did not wake the wait";
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(flag.Raised());
  EXPECT_TRUE(flag.WaitFor(1h));  // returns at once
}

TEST(TimerHeap, ARestartedTimerDoesNotPileUpCancelledEntries) {
  TimerHeap heap;
  auto t0 = std::chrono::steady_clock::time_point(1h);
  // Every entry is cancelled by the time the next is pushed. The 65th push finds 64 dead entries
  // and sweeps them all, leaving the limit at 64, so the size stays well under 200 although no
  // entry is ever popped.
  for (int i = 0; i < 10000; ++i) {
    auto task = std::make_shared<DelayedTask>([] {});
    heap.Push(t0 + std::chrono::seconds(i), task);
    task->Cancel();
  }
  EXPECT_LT(heap.Size(), 200u);
}

TEST(TaskHandle, EmptyHandleIsInert) {
  TaskHandle h;
  EXPECT_FALSE(h.Pending());
  h.Cancel();
  TaskHandle copy = h;
  EXPECT_FALSE(copy.Pending());
}

TEST(ManualSequence, AdvanceRunsDueTasksInOrderAtTheirDueTime) {
  ManualClock clock;
  ManualSequence seq(clock);
  auto start = clock.Now();
  std::vector<std::pair<std::string, std::chrono::milliseconds>> ran;
  // Builds a task that records its label and how far the clock stood from the start when it ran.
  // The label is copied, since the task outlives this call.
  auto at = [&](std::string what) {
    return [&, what] {
      EXPECT_TRUE(seq.IsCurrent());
      ran.emplace_back(what,
                       std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start));
    };
  };
  seq.PostDelayed(300ms, at("300"));
  // Runs at 100 ms and posts a timer for 150 ms, inside the 500 ms advance. The tasks counted
  // there are therefore 100, 150 and 300.
  seq.PostDelayed(100ms, [&, f = at("100")] {
    f();
    // Posted from a task and falling due inside the same advance.
    seq.PostDelayed(50ms, at("150"));
  });
  TaskHandle cancelled = seq.PostDelayed(200ms, at("cancelled"));
  seq.Post(at("now"));
  seq.PostDelayed(1000ms, at("later"));
  cancelled.Cancel();

  EXPECT_FALSE(seq.IsCurrent());
  // No time has passed yet, so only the plain post runs.
  EXPECT_EQ(seq.RunUntilIdle(), 1);
  EXPECT_EQ(seq.AdvanceBy(500ms), 3);
  // The clock ends at the full 500 ms, not at the last task's 300; "later", due at 1000 ms, has
  // not run.
  EXPECT_EQ(clock.Now() - start, 500ms);
  using P = std::pair<std::string, std::chrono::milliseconds>;
  EXPECT_EQ(ran, (std::vector<P>{{"now", 0ms}, {"100", 100ms}, {"150", 150ms}, {"300", 300ms}}));
}

}  // namespace
}  // namespace qel

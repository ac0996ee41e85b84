#include "shell/context_sequence.h"

#include <glib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

using namespace std::chrono_literals;

// A context of the test's own, owned and iterated by the test's thread.
class OwnContext {
 public:
  OwnContext() : ctx_(g_main_context_new()) { g_main_context_acquire(ctx_); }
  ~OwnContext() {
    g_main_context_release(ctx_);
    g_main_context_unref(ctx_);
  }
  // Iterates until done() or 5 s have passed; false on time-out.
  template <typename P>
  bool RunUntil(P done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(ctx_, FALSE);
      std::this_thread::yield();
    }
    return true;
  }
  GMainContext* get() { return ctx_; }

 private:
  GMainContext* ctx_;
};

// Posted work first, in order; delayed work by due time; a cancelled task
// never runs; every task on the context's own thread.
TEST(ContextSequence, RunsPostsInOrderAndDelayedByDueTimeOnItsThread) {
  OwnContext ctx;
  ContextSequence seq("test-ctx", ctx.get());
  std::vector<std::string> ran;
  bool allCurrent = true;
  auto note = [&](std::string what) {
    return [&, what] {
      allCurrent = allCurrent && seq.IsCurrent();
      ran.push_back(what);
    };
  };
  (void)seq.PostDelayed(60ms, note("late"));
  (void)seq.PostDelayed(20ms, note("soon"));
  TaskHandle cancelled = seq.PostDelayed(40ms, note("cancelled"));
  seq.Post(note("post 1"));
  seq.Post(note("post 2"));
  cancelled.Cancel();
  EXPECT_FALSE(cancelled.Pending());

  bool offThread = true;
  std::thread([&] { offThread = seq.IsCurrent(); }).join();
  EXPECT_FALSE(offThread);

  // Both delays pass before the context runs again, so both timeouts are
  // ready in one iteration: they must still run by due time, not in the
  // order they were posted. (Posts and delayed tasks that are all ready at
  // once have no order between them.)
  std::this_thread::sleep_for(80ms);
  ASSERT_TRUE(ctx.RunUntil([&] { return ran.size() == 4; }));
  std::vector<std::string> posts, delayed;
  for (const auto& r : ran) (r.starts_with("post") ? posts : delayed).push_back(r);
  EXPECT_EQ(posts, (std::vector<std::string>{"post 1", "post 2"}));
  EXPECT_EQ(delayed, (std::vector<std::string>{"soon", "late"}));
  EXPECT_TRUE(allCurrent);
  const auto end = std::chrono::steady_clock::now() + 60ms;  // past the cancelled one's time
  ASSERT_TRUE(ctx.RunUntil([&] { return std::chrono::steady_clock::now() > end; }));
  EXPECT_EQ(ran.size(), 4u);
}

// After Stop nothing waiting runs and nothing posted later is kept; a stopped
// sequence leaves no source behind on the context.
TEST(ContextSequence, StopDropsWaitingAndLaterWork) {
  OwnContext ctx;
  int ran = 0;
  {
    ContextSequence seq("test-ctx", ctx.get());
    seq.Post([&] { ++ran; });
    TaskHandle h = seq.PostDelayed(1ms, [&] { ++ran; });
    seq.Stop();
    EXPECT_FALSE(h.Pending());
    seq.Post([&] { ++ran; });
    EXPECT_FALSE(seq.PostDelayed(0ms, [&] { ++ran; }).Pending());
  }
  // A later timer of a live sequence on the same context: once it ran, the
  // stopped one's would have run too.
  ContextSequence control("control", ctx.get());
  bool controlRan = false;
  (void)control.PostDelayed(2ms, [&] { controlRan = true; });
  ASSERT_TRUE(ctx.RunUntil([&] { return controlRan; }));
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace qel

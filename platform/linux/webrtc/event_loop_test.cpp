#include "platform/linux/webrtc/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>

namespace qel::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, RunsWorkInPostingOrderAndDrainsItOnJoin) {
  std::vector<int> seen;  // only the loop thread writes until Join
  EventLoop loop(10ms, {});
  for (int i = 0; i < 100; ++i) loop.Post([&seen, i] { seen.push_back(i); });
  EXPECT_TRUE(loop.Join(2s));
  std::vector<int> want(100);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(seen, want);
  loop.Post([&seen] { seen.push_back(-1); });  // after Join: dropped
  EXPECT_EQ(seen.size(), 100u);
}

TEST(EventLoop, TicksWhileFloodedWithEvents) {
  std::atomic<int> ticks = 0;
  std::atomic<bool> flooding = true;
  EventLoop loop(5ms, [&] { ++ticks; });
  std::function<void()> again = [&] {
    if (flooding) loop.Post(again);
  };
  loop.Post(again);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (ticks < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  flooding = false;
  EXPECT_GE(ticks, 3);
  EXPECT_TRUE(loop.Join(2s));
}

TEST(EventLoop, AbandonsAHandlerThatNeverReturns) {
  // Once abandoned the loop must outlive its thread: kept for good.
  static EventLoop* loop = new EventLoop(10ms, {});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loop->Post([released] { released.wait(); });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop->Join(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  release.set_value();
}

}  // namespace
}  // namespace qel::webrtc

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
  loop.Join();
  std::vector<int> want(100);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(seen, want);
  loop.Post([&seen] { seen.push_back(-1); });  // after Join: dropped
  loop.Join();
  EXPECT_EQ(seen.size(), 100u);
}

TEST(EventLoop, TicksWhileFloodedWithEvents) {
  std::atomic<bool> flooding = true;
  std::promise<void> ticked;
  std::atomic<int> ticks = 0;
  EventLoop loop(5ms, [&] {
    if (++ticks == 3) ticked.set_value();
  });
  std::function<void()> again = [&] {
    if (flooding) loop.Post(again);
  };
  loop.Post(again);
  EXPECT_EQ(ticked.get_future().wait_for(10s), std::future_status::ready);
  flooding = false;
  loop.Join();
}

}  // namespace
}  // namespace qel::webrtc

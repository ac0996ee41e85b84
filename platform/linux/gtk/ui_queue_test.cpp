#include "platform/linux/gtk/ui_queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel::gtk {
namespace {

// Posts from several threads, and posts made before the loop runs, all run
// on the loop's thread in the order each poster made them; nothing is lost
// or run twice, also when more arrive than one dispatch drains.
TEST(UiQueue, RunsPostedWorkInOrderOnTheLoopThread) {
  constexpr int kPerThread = 2000;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<int> seen;  // touched on this (the loop's) thread only
  std::atomic<bool> offThread{false};
  const auto me = std::this_thread::get_id();

  uiQueue().Post([&] { seen.push_back(-1); });  // before the loop runs
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uiQueue().Post([&, t, i] {
          if (std::this_thread::get_id() != me) offThread = true;
          seen.push_back(t * kPerThread + i);
        });
      }
    });
  }
  std::thread closer([&] {
    for (auto& p : posters) p.join();
    uiQueue().Post([&] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  closer.join();
  g_main_loop_unref(loop);

  EXPECT_FALSE(offThread);
  ASSERT_EQ(seen.size(), 1u + 2 * kPerThread);
  EXPECT_EQ(seen[0], -1);
  int next[2] = {0, kPerThread};
  for (size_t i = 1; i < seen.size(); ++i) {
    const int t = seen[i] / kPerThread;
    ASSERT_EQ(seen[i], next[t]) << "out of order at " << i;
    ++next[t];
  }
}

}  // namespace
}  // namespace qel::gtk

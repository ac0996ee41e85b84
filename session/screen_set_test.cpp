#include "session/screen_set.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(ScreenSet, ShowsOnlyListedScreensAndKeepsTheShownOneAcrossRefreshes) {
  Screen a = makeScreen(0, Rect{{0, 0}, {100, 100}});
  Screen b = makeScreen(1, Rect{{100, 0}, {200, 100}});
  ScreenSet set({a, b});
  EXPECT_EQ(set.Shown(), a);

  EXPECT_FALSE(set.Show("screen:7"));
  EXPECT_EQ(set.Shown(), a);
  EXPECT_EQ(set.Show(b.id), b);
  EXPECT_EQ(set.Shown(), b);

  // A refresh that no longer lists the shown screen leaves it shown; only
  // listed screens can be chosen from then on.
  set.Replace({a});
  EXPECT_EQ(set.List(), std::vector<Screen>{a});
  EXPECT_EQ(set.Shown(), b);
  EXPECT_FALSE(set.Show(b.id));
}

}  // namespace
}  // namespace qel

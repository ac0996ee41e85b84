#include "video/link_rate.h"

#include <gtest/gtest.h>

#include "tests/support/manual_sequence.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr int kCeiling = 6'000'000;

// Sends at `bps` for `d`, with a receiver report every 100 ms carrying
// `fb`: what a viewer behind a link says while we send.
void sendFor(ManualClock& clock, LinkRate& r, int bps, std::chrono::milliseconds d,
             const LinkFeedback& fb = {}) {
  for (auto t = 0ms; t < d; t += 100ms) {
    r.Sent(bps / 8 / 10);
    clock.Advance(100ms);
    r.Feedback(fb);
    (void)r.Target();
    (void)r.Scale();
  }
}

TEST(LinkRate, StartsAtTheCeilingAndAQuietScreenKeepsIt) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  EXPECT_EQ(r.Target(), kCeiling);
  EXPECT_EQ(r.Scale(), 1);
  // A quiet screen: the viewer's estimate follows the little we send and
  // stays far below the ceiling; that is no congestion.
  sendFor(clock, r, 300'000, 10s, {.remb = 450'000, .loss = 0.0, .rtt = 2ms});
  EXPECT_EQ(r.Target(), kCeiling);
  EXPECT_EQ(r.Scale(), 1);
  // Nor is an estimate that stays a little below what we send: the
  // viewer's estimate of a link with room to spare.
  LinkRate fresh(clock, kCeiling);
  sendFor(clock, fresh, 1'000'000, 20s, {.remb = 830'000, .loss = 0.0, .rtt = 1ms});
  EXPECT_EQ(fresh.Target(), kCeiling);
}

TEST(LinkRate, FollowsTheViewerDownAndGrowsBackWhenTheLinkClears) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, 6'000'000, 1s, {.remb = 7'000'000});
  EXPECT_EQ(r.Target(), kCeiling);
  // Its estimate drops below what we send: the link is full.
  sendFor(clock, r, 6'000'000, 1s, {.remb = 1'700'000});
  EXPECT_EQ(r.Target(), 1'700'000);
  // The link is cleared: the viewer's estimate rises with what it gets.
  int seconds = 0;
  while (r.Target() < kCeiling && seconds < 30) {
    const int t = r.Target();
    sendFor(clock, r, t, 1s, {.remb = t * 3 / 2, .loss = 0.0, .rtt = 2ms});
    ++seconds;
  }
  EXPECT_EQ(r.Target(), kCeiling);
  EXPECT_LE(seconds, 10);
}

TEST(LinkRate, GrowsBackEvenWhenTheViewersEstimateStaysLow) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, 6'000'000, 1s, {.remb = 7'000'000});
  sendFor(clock, r, 6'000'000, 1s, {.remb = 400'000});
  ASSERT_EQ(r.Target(), 400'000);
  // We send little and the viewer's estimate never rises above it: still
  // no evidence of congestion, so the target climbs to the ceiling.
  sendFor(clock, r, 200'000, 40s, {.remb = 300'000, .loss = 0.0});
  EXPECT_EQ(r.Target(), kCeiling);
  // A key frame then sends far more than that estimate at once; the
  // estimate lags, it does not drop: no congestion either.
  sendFor(clock, r, 2'200'000, 1s, {.remb = 310'000, .loss = 0.0});
  EXPECT_EQ(r.Target(), kCeiling);
}

TEST(LinkRate, LossAndAGrowingRoundTripBringItDown) {
  struct Case {
    const char* name;
    LinkFeedback fb;
    bool down;
  };
  const Case cases[] = {
      {"a fifth lost", {.loss = 0.2}, true},
      {"a twentieth lost", {.loss = 0.05}, false},
      {"round trip from 20 to 400 ms", {.rtt = 400ms}, true},
      {"round trip from 20 to 60 ms", {.rtt = 60ms}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    LinkRate r(clock, kCeiling);
    sendFor(clock, r, 4'000'000, 2s, {.loss = 0.0, .rtt = 20ms});
    sendFor(clock, r, 4'000'000, 300ms, c.fb);
    if (c.down)
      EXPECT_LT(r.Target(), 4'000'000);
    else
      EXPECT_EQ(r.Target(), kCeiling);
  }
}

TEST(LinkRate, FromTheFloorBackToTheCeilingWithinSeconds) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, 6'000'000, 1s, {.remb = 7'000'000});
  sendFor(clock, r, 6'000'000, 1s, {.remb = 10'000});
  ASSERT_EQ(r.Target(), LinkRate::kFloor);
  sendFor(clock, r, 150'000, 14s, {.remb = 200'000, .loss = 0.0});
  EXPECT_EQ(r.Target(), kCeiling);
}

TEST(LinkRate, NoGrowthWhileTheViewerIsSilent) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, 6'000'000, 1s, {.remb = 7'000'000});
  sendFor(clock, r, 6'000'000, 1s, {.remb = 1'000'000});
  ASSERT_EQ(r.Target(), 1'000'000);
  clock.Advance(20s);
  EXPECT_EQ(r.Target(), 1'000'000);
}

TEST(LinkRate, NeverBelowTheFloorOrAboveANewCeiling) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, 6'000'000, 1s, {.remb = 7'000'000});
  sendFor(clock, r, 6'000'000, 1s, {.remb = 10'000});
  EXPECT_EQ(r.Target(), LinkRate::kFloor);
  r.SetCeiling(2'500'000);
  sendFor(clock, r, 100'000, 30s, {.loss = 0.0});
  EXPECT_EQ(r.Target(), 2'500'000);
}

TEST(LinkRate, ThePictureShrinksWithTheRateAndGrowsBackWithHysteresis) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, 6'000'000, 1s, {.remb = 7'000'000});  // what we send is known
  // A short dip below the threshold is not enough.
  sendFor(clock, r, 6'000'000, 300ms, {.remb = 2'000'000});
  EXPECT_EQ(r.Scale(), 1);
  // Held below it: half size, then a quarter below 1 Mbit/s.
  sendFor(clock, r, 2'000'000, 400ms, {.remb = 2'000'000});
  EXPECT_EQ(r.Scale(), 2);
  sendFor(clock, r, 2'000'000, 1s, {.remb = 800'000});
  EXPECT_EQ(r.Scale(), 2);  // a quarter only once it stays low
  sendFor(clock, r, 800'000, 1500ms, {.remb = 600'000});
  EXPECT_EQ(r.Scale(), 4);
  // Growing back: the scale follows only once the rate has stayed well
  // above the threshold for a while.
  int scale = 4;
  int toHalf = 0, toFull = 0;
  for (int tenth = 1; tenth <= 300 && scale > 1; ++tenth) {
    const int t = r.Target();
    sendFor(clock, r, t, 100ms, {.remb = t * 3 / 2, .loss = 0.0});
    const int now = r.Scale();
    if (now != scale) {
      EXPECT_GE(r.Target(), now == 2 ? 1'000'000 : 2'500'000);
      (now == 2 ? toHalf : toFull) = tenth;
      scale = now;
    }
  }
  EXPECT_EQ(scale, 1);
  EXPECT_GT(toFull, toHalf + 10);  // the second step waited its own hold
}

TEST(LinkRate, ALinkThatFallsFarGoesToAQuarterInOneStep) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, 6'000'000, 1s, {.remb = 7'000'000});
  sendFor(clock, r, 6'000'000, 600ms, {.remb = 500'000});
  EXPECT_EQ(r.Scale(), 4);
}

TEST(LinkRate, KeyFramesAreSpacedByWhatTheLastOneCost) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  EXPECT_TRUE(r.KeyFrameAllowed(0));
  sendFor(clock, r, 6'000'000, 1s, {.remb = 7'000'000});
  sendFor(clock, r, 6'000'000, 1s, {.remb = 1'000'000});
  r.KeyFrameSent();
  // 100 kB at 1 Mbit/s takes 0.8 s; twice that is the gap.
  clock.Advance(1500ms);
  EXPECT_FALSE(r.KeyFrameAllowed(100'000));
  clock.Advance(200ms);
  EXPECT_TRUE(r.KeyFrameAllowed(100'000));
  // A small one is still spaced a little; a huge one at most a few seconds.
  r.KeyFrameSent();
  clock.Advance(50ms);
  EXPECT_FALSE(r.KeyFrameAllowed(1'000));
  clock.Advance(50ms);
  EXPECT_TRUE(r.KeyFrameAllowed(1'000));
  r.KeyFrameSent();
  clock.Advance(4s);
  EXPECT_TRUE(r.KeyFrameAllowed(10'000'000));
}

}  // namespace
}  // namespace qel

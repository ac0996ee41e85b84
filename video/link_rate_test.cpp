#include "video/link_rate.h"

#include <gtest/gtest.h>

#include <functional>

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

// What a link with room to spare reports: everything we send arrives.
LinkFeedback clear(int bps) {
  return {.loss = 0.0, .rtt = 2ms, .delivered = bps};
}

// Sends what the target allows, on a clear link, for `d` or until `done`.
// Returns the time it took.
std::chrono::milliseconds followFor(ManualClock& clock, LinkRate& r, std::chrono::milliseconds d,
                                    const std::function<bool()>& done = {}) {
  auto t = 0ms;
  for (; t < d && !(done && done()); t += 100ms) {
    const int bps = r.Target();
    sendFor(clock, r, bps, 100ms, clear(bps));
  }
  return t;
}

// A busy screen at the ceiling into a link that carries `carried`: most of
// it is lost.
void congest(ManualClock& clock, LinkRate& r, int carried) {
  sendFor(clock, r, kCeiling, 1s, clear(kCeiling));
  sendFor(clock, r, kCeiling, 100ms, {.loss = 0.6, .rtt = 300ms, .delivered = carried});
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

TEST(LinkRate, ComesDownOnEvidenceOfCongestion) {
  struct Case {
    const char* name;
    LinkFeedback fb;
    int want;  // 0: unchanged
  };
  const Case cases[] = {
      // What the link carried is known: a little below it, at once.
      {"a fifth lost, 2 Mbit/s arrived", {.loss = 0.2, .delivered = 2'000'000}, 1'700'000},
      // Far less than half of what went out arrived: that is the link.
      {"most lost, 0.2 Mbit/s arrived", {.loss = 0.9, .delivered = 200'000}, 170'000},
      // Not knowing what arrived, heavy loss halves it at most.
      {"most lost", {.loss = 0.9}, 3'000'000},
      // Without it, what went out over the last second (5.4 Mbit/s here),
      // cut by half the loss.
      {"a fifth lost", {.loss = 0.2}, 4'860'000},
      {"a twentieth lost", {.loss = 0.05}, 0},
      // The viewer's estimate dropping below what we send: at most halved.
      {"the viewer's estimate falls to 0.4 Mbit/s", {.remb = 400'000}, 3'000'000},
      {"round trip from 20 to 400 ms", {.rtt = 400ms, .delivered = 2'000'000}, 1'700'000},
      {"round trip from 20 to 60 ms", {.rtt = 60ms}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    LinkRate r(clock, kCeiling);
    sendFor(clock, r, kCeiling, 2s, {.remb = 7'000'000, .loss = 0.0, .rtt = 20ms});
    sendFor(clock, r, kCeiling, 100ms, c.fb);
    EXPECT_NEAR(r.Target(), c.want ? c.want : kCeiling, 1000);
  }
}

TEST(LinkRate, AReportOfTheSameCongestionIsNotAnsweredTwice) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  congest(clock, r, 2'000'000);
  ASSERT_EQ(r.Target(), 1'700'000);
  // The reports' loss and round trip still count packets from before the
  // decrease for a while; what arrives is now all we send.
  sendFor(clock, r, 1'700'000, 900ms, {.loss = 0.3, .rtt = 300ms, .delivered = 1'700'000});
  EXPECT_EQ(r.Target(), 1'700'000);
}

TEST(LinkRate, AQueueThatStaysBringsItDownToo) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, kCeiling, 2s, clear(kCeiling));
  // A standing queue: the round trip neither grows nor drains.
  sendFor(clock, r, 2'000'000, 100ms, {.loss = 0.0, .rtt = 400ms, .delivered = 2'000'000});
  const int first = r.Target();
  ASSERT_LT(first, kCeiling);
  sendFor(clock, r, first, 400ms, {.loss = 0.0, .rtt = 390ms, .delivered = first});
  EXPECT_EQ(r.Target(), first);  // the decrease may still be draining it
  sendFor(clock, r, first, 2s, {.loss = 0.0, .rtt = 390ms, .delivered = first});
  EXPECT_LT(r.Target(), first);
}

TEST(LinkRate, AKeyFramesOwnQueueIsNotCongestion) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  congest(clock, r, 2'000'000);
  followFor(clock, r, 3s);
  const int before = r.Target();
  // 100 kB at about 2 Mbit/s: the round trip grows for a while after it.
  r.KeyFrameSent(100'000);
  sendFor(clock, r, before, 500ms, {.loss = 0.0, .rtt = 400ms, .delivered = before});
  EXPECT_GE(r.Target(), before);
}

TEST(LinkRate, GrowsBackToTheCeilingWhenTheLinkClears) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  congest(clock, r, 2'000'000);
  ASSERT_EQ(r.Target(), 1'700'000);
  EXPECT_LE(followFor(clock, r, 30s, [&] { return r.Target() >= kCeiling; }), 12s);
  // From the floor too.
  LinkRate low(clock, kCeiling);
  sendFor(clock, low, kCeiling, 1s, clear(kCeiling));
  for (int i = 0; i < 4; ++i)
    sendFor(clock, low, 150'000, 2s, {.loss = 0.5, .rtt = 2ms, .delivered = 10'000});
  ASSERT_EQ(low.Target(), LinkRate::kFloor);
  EXPECT_LE(followFor(clock, low, 40s, [&] { return low.Target() >= kCeiling; }), 20s);
}

TEST(LinkRate, GrowthIsEarnedBySending) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  congest(clock, r, 2'000'000);
  ASSERT_EQ(r.Target(), 1'700'000);
  // A quiet screen soon after the congestion: no evidence that the link
  // carries more than what we sent, so the rate stays (it does not come
  // down either).
  sendFor(clock, r, 300'000, 4s, clear(300'000));
  EXPECT_EQ(r.Target(), 1'700'000);
  // Nor while less arrives than we send: a queue builds somewhere.
  sendFor(clock, r, 1'700'000, 3s, {.loss = 0.0, .rtt = 2ms, .delivered = 1'200'000});
  EXPECT_LT(r.Target(), 1'800'000);  // the first report still saw the quiet second
}

TEST(LinkRate, AReducedPictureThatDoesNotUseItsRateTriesTheNextSize) {
  struct Case {
    const char* name;
    int carried;  // where the link was found full
    bool grows;
    std::chrono::milliseconds later;  // until the larger picture is tried anyway
  };
  const Case cases[] = {
      {"a 2 Mbit/s link", 1'100'000, true, 10s},
      // Its next size's key frame alone would fill the queue; on a link this
      // far below that size it is tried much later.
      {"a 512 kbit/s link", 450'000, false, 25s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    LinkRate r(clock, kCeiling);
    congest(clock, r, c.carried);
    sendFor(clock, r, c.carried, 4s, {.loss = 0.3, .rtt = 2ms, .delivered = c.carried});
    ASSERT_EQ(r.Scale(), 4);
    // The quarter-size picture uses only a little of the rate.
    sendFor(clock, r, 300'000, 8s, clear(300'000));
    EXPECT_EQ(r.Scale(), c.grows ? 2 : 4);
    // Links change: a while later the larger picture is tried there too.
    if (!c.grows) {
      sendFor(clock, r, 300'000, 10s, clear(300'000));
      EXPECT_EQ(r.Scale(), 4);
      sendFor(clock, r, 300'000, c.later - 10s, clear(300'000));
    } else {
      sendFor(clock, r, 300'000, c.later, clear(300'000));
    }
    EXPECT_LE(r.Scale(), 2);
  }
}

TEST(LinkRate, NoGrowthWhileTheViewerIsSilent) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  congest(clock, r, 1'000'000);
  const int t = r.Target();
  clock.Advance(20s);
  EXPECT_EQ(r.Target(), t);
}

TEST(LinkRate, NeverBelowTheFloorOrAboveANewCeiling) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, kCeiling, 1s, clear(kCeiling));
  for (int i = 0; i < 6; ++i)
    sendFor(clock, r, 150'000, 2s, {.loss = 0.9, .rtt = 2ms, .delivered = 1'000});
  EXPECT_EQ(r.Target(), LinkRate::kFloor);
  r.SetCeiling(2'500'000);
  followFor(clock, r, 40s);
  EXPECT_EQ(r.Target(), 2'500'000);
}

TEST(LinkRate, ThePictureShrinksWithTheRateAndGrowsBackWithHysteresis) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, kCeiling, 1s, clear(kCeiling));
  // A short dip below the threshold is not enough.
  sendFor(clock, r, kCeiling, 100ms, {.loss = 0.3, .rtt = 2ms, .delivered = 2'000'000});
  ASSERT_EQ(r.Target(), 1'700'000);
  EXPECT_EQ(r.Scale(), 1);
  sendFor(clock, r, 1'700'000, 300ms, clear(1'700'000));
  EXPECT_EQ(r.Scale(), 1);
  // Held below it: half size; a quarter only once it stays below 1 Mbit/s.
  sendFor(clock, r, 1'700'000, 200ms, clear(1'700'000));
  EXPECT_EQ(r.Scale(), 2);
  sendFor(clock, r, 1'700'000, 1500ms, {.loss = 0.3, .rtt = 2ms, .delivered = 900'000});
  EXPECT_EQ(r.Scale(), 2);
  sendFor(clock, r, 765'000, 2s, clear(765'000));
  EXPECT_EQ(r.Scale(), 4);
  // Growing back: the scale follows only once the rate has stayed well
  // above the threshold for a while.
  int scale = 4;
  int toHalf = 0, toFull = 0;
  for (int tenth = 1; tenth <= 400 && scale > 1; ++tenth) {
    followFor(clock, r, 100ms);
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
  congest(clock, r, 600'000);
  ASSERT_EQ(r.Scale(), 1);
  // Half a second on, the queue still grows: the rate is below 1 Mbit/s
  // by the time the picture's change is due.
  sendFor(clock, r, 1'500'000, 400ms, {.loss = 0.0, .rtt = 300ms, .delivered = 600'000});
  sendFor(clock, r, 1'500'000, 100ms, {.loss = 0.0, .rtt = 450ms, .delivered = 600'000});
  EXPECT_LT(r.Target(), 1'000'000);
  EXPECT_EQ(r.Scale(), 4);
}

TEST(LinkRate, KeyFramesAreSpacedAndWaitForTheRateToSettle) {
  ManualClock clock;
  LinkRate r(clock, 4'000'000);
  EXPECT_TRUE(r.KeyFrameAllowed(0));
  sendFor(clock, r, 4'000'000, 1s, clear(4'000'000));
  sendFor(clock, r, 4'000'000, 100ms, {.loss = 0.6, .delivered = 1'176'471});
  ASSERT_EQ(r.Target(), 1'000'000);
  // Coming down: none.
  EXPECT_FALSE(r.KeyFrameAllowed(0));
  clock.Advance(1s);
  EXPECT_TRUE(r.KeyFrameAllowed(0));
  r.KeyFrameSent(100'000);
  // 100 kB at 1 Mbit/s takes 0.8 s; twice that is the gap.
  clock.Advance(1500ms);
  EXPECT_FALSE(r.KeyFrameAllowed(100'000));
  clock.Advance(200ms);
  EXPECT_TRUE(r.KeyFrameAllowed(100'000));
  // A small one is still spaced a little; a huge one at most a few seconds.
  r.KeyFrameSent(1'000);
  clock.Advance(50ms);
  EXPECT_FALSE(r.KeyFrameAllowed(1'000));
  clock.Advance(50ms);
  EXPECT_TRUE(r.KeyFrameAllowed(1'000));
  r.KeyFrameSent(10'000'000);
  clock.Advance(4s);
  EXPECT_TRUE(r.KeyFrameAllowed(10'000'000));
}

TEST(LinkRate, PacketsGoNotMuchFasterThanTheLinkWasFoundToCarry) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  EXPECT_EQ(r.PaceRate(), 15'000'000);  // two and a half times the target
  congest(clock, r, 2'000'000);
  // Full at 2 Mbit/s: a quarter above that, while the target is below it.
  EXPECT_EQ(r.PaceRate(), 2'500'000);
}

// A file that sends what it is given, and the picture what it is given,
// on a link that reports `fb(video)` every 100 ms.
void shareFor(ManualClock& clock, LinkRate& r, std::chrono::milliseconds d,
              const std::function<LinkFeedback(int)>& fb) {
  for (auto t = 0ms; t < d; t += 100ms) {
    const int64_t file = r.FileRate();
    const int video = r.Target();
    r.FileSent(file / 8 / 10);
    r.Sent(video / 8 / 10);
    clock.Advance(100ms);
    r.Feedback(fb(video));
  }
}

TEST(LinkRate, AFileGetsWhatThePictureLeavesOfTheEstimate) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, kCeiling, 2s, clear(kCeiling));
  // A busy picture keeps its share; the file has the rest.
  EXPECT_EQ(r.FileRate(), kCeiling - kCeiling * 7 / 10);
  EXPECT_EQ(r.Target(), kCeiling * 7 / 10);
  // A quiet one leaves the file what it does not use.
  LinkRate quiet(clock, kCeiling);
  sendFor(clock, quiet, 300'000, 2s, clear(300'000));
  EXPECT_NEAR(quiet.FileRate(), kCeiling - 300'000, 50'000);
  // Once the file is over, the picture has all of it again.
  clock.Advance(1100ms);
  EXPECT_EQ(r.Target(), kCeiling);
}

TEST(LinkRate, WhileAFileRunsTheEstimateCountsItAndCongestionCutsBoth) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, kCeiling, 2s, clear(kCeiling));
  // The picture sends 3 Mbit/s, the file 2; then a fifth of it is lost,
  // of the picture's packets as of the file's: the estimate goes to a
  // little below the whole that arrived (0.85 of 4 Mbit/s), and each has
  // its part of it.
  auto both = [&](const LinkFeedback& fb) {
    for (int i = 0; i < 10; ++i) {
      (void)r.FileRate();
      r.FileSent(2'000'000 / 8 / 10);
      r.Sent(3'000'000 / 8 / 10);
      clock.Advance(100ms);
      r.Feedback(fb);
    }
  };
  both(clear(3'000'000));
  both({.loss = 0.2, .rtt = 2ms, .delivered = 2'400'000});
  EXPECT_NEAR(r.Target(), 0.7 * 3'400'000, 20'000);
  EXPECT_NEAR(static_cast<double>(r.FileRate()), 0.3 * 3'400'000, 20'000);
}

TEST(LinkRate, AFileOnACalmLinkGrowsFastAsFarAsItSends) {
  ManualClock clock;
  LinkRate r(clock, kCeiling);
  sendFor(clock, r, kCeiling, 2s, clear(kCeiling));
  shareFor(clock, r, 3s, clear);
  // Fourfold a second from 1.8 Mbit/s: a LAN's file is not held to the
  // picture's few Mbit/s for long.
  EXPECT_GT(r.FileRate(), 40'000'000);
  // A file that cannot send as fast (the disk, the transport) does not
  // make it grow.
  LinkRate slow(clock, kCeiling);
  sendFor(clock, slow, kCeiling, 2s, clear(kCeiling));
  for (auto t = 0ms; t < 3s; t += 100ms) {
    (void)slow.FileRate();
    slow.FileSent(1'000'000 / 8 / 10);
    slow.Sent(slow.Target() / 8 / 10);
    clock.Advance(100ms);
    slow.Feedback(clear(slow.Target()));
  }
  EXPECT_LT(slow.FileRate(), 2 * (kCeiling + 1'000'000));
}

}  // namespace
}  // namespace qel

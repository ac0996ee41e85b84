#include "video/video_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_capturer.h"
#include "tests/support/h264_decode.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_sequence.h"
#include "tests/support/recording_track.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::FakeScreenState;
using test::RecordingTrack;

Screen screenOf(int w, int h, int index = 0) {
  return makeScreen(index, {{0, 0}, {w, h}});
}

// Polls a condition for up to `timeout`.
template <typename F>
bool eventually(F f, std::chrono::milliseconds timeout = 3000ms) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// A pipeline over a fake screen, running on its own thread, timed by `clock`.
struct Rig {
  std::shared_ptr<FakeScreenState> state = std::make_shared<FakeScreenState>();
  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
  VideoPipe pipe;

  explicit Rig(Screen s, const Clock& clock = SystemClock())
      : pipe(track, std::move(s), test::fakeCapturers(state), clock) {}
  int created() {
    return state->With([](auto& s) { return s.created; });
  }
  // Moves a manual clock on by d and waits until the pipe has looked at the
  // screen again: with its clock standing still, the pipe only waits. Only
  // for looks that send nothing: the pause after a picture counts from the
  // time it was taken, which may be after this move (the look was under way),
  // and then the pipe waits for the clock to move once more.
  void step(ManualClock& clock, std::chrono::milliseconds d) {
    auto calls = [&] { return state->With([](auto& s) { return s.calls; }); };
    const int before = calls();
    clock.Advance(d);
    ASSERT_TRUE(eventually([&] { return calls() > before; }, 10s)) << "the pipe is stuck";
  }
};

// The pipe's clock moves only when the test moves it, one frame's worth
// (and a little more) at a time.
TEST(VideoPipe, FirstSampleIsAnIdrPictureOfTheScreenSize) {
  ManualClock clock;
  Rig rig(screenOf(320, 240), clock);
  rig.pipe.Start();
  ASSERT_TRUE(rig.track->WaitFor(1, 3000ms));
  for (size_t n = 2; n <= 4; ++n) {
    clock.Advance(40ms);
    ASSERT_TRUE(rig.track->WaitFor(n, 3000ms)) << n;
  }
  auto samples = rig.track->samples();
  EXPECT_TRUE(test::isIdr(samples[0].data));
  for (size_t i = 1; i < samples.size(); ++i) EXPECT_FALSE(test::isIdr(samples[i].data)) << i;

  test::H264Decoder dec;
  auto size = dec.Decode(samples[0].data);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, std::make_pair(320, 240));
  EXPECT_TRUE(dec.Decode(samples[1].data).has_value());

  // The first duration counts from one second before the loop began, the
  // others from the sample before.
  EXPECT_EQ(samples[0].duration, 1000ms);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(samples[i].duration, 40ms) << i;
}

TEST(VideoPipe, WideScreensAreHalvedUntilTheyFit) {
  struct Case {
    const char* quality;
    int w, h;
    std::pair<int, int> sent;
  };
  const Case cases[] = {
      {"auto", 2560, 64, {2560, 64}},   // exactly the maximum: not halved
      {"auto", 3440, 144, {1720, 72}},  // halved once
      {"speed", 1710, 107, {854, 52}},  // 855 x 53 cut to even
      {"speed", 6600, 200, {824, 24}},  // halved three times, then cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.quality) + " " + std::to_string(c.w));
    Rig rig(screenOf(c.w, c.h));
    rig.pipe.SetQuality(c.quality);
    rig.pipe.Start();
    ASSERT_TRUE(rig.track->WaitFor(1, 3000ms));
    test::H264Decoder dec;
    EXPECT_EQ(dec.Decode(rig.track->samples()[0].data), std::optional(c.sent));
  }
}

TEST(VideoPipe, KeyFrameRequestsBeforeOneCaptureGiveOneIdr) {
  Rig rig(screenOf(160, 96));
  rig.pipe.Start();
  ASSERT_TRUE(rig.track->WaitFor(3, 3000ms));
  size_t before = rig.track->count();
  rig.pipe.RequestKeyFrame();
  rig.pipe.RequestKeyFrame();
  ASSERT_TRUE(rig.track->WaitFor(before + 6, 3000ms));
  auto samples = rig.track->samples();
  int idr = 0;
  for (size_t i = before; i < samples.size(); ++i) idr += test::isIdr(samples[i].data);
  EXPECT_EQ(idr, 1);
}

TEST(VideoPipe, QualityNamesOtherThanPresetsChangeNothing) {
  Rig rig(screenOf(160, 96));
  rig.pipe.Start();
  ASSERT_TRUE(rig.track->WaitFor(2, 3000ms));
  for (const char* bad : {"", "best", "AUTO", "auto "}) rig.pipe.SetQuality(bad);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(rig.created(), 1);
  EXPECT_EQ(rig.pipe.Quality(), "auto");

  // The current name restarts the attempt once, with a new IDR picture.
  size_t before = rig.track->count();
  rig.pipe.SetQuality("auto");
  EXPECT_TRUE(eventually([&] { return rig.created() == 2; }));
  ASSERT_TRUE(rig.track->WaitFor(before + 2, 3000ms));
  auto samples = rig.track->samples();
  int idr = 0;
  for (size_t i = before; i < samples.size(); ++i) idr += test::isIdr(samples[i].data);
  EXPECT_EQ(idr, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.created(), 2);

  rig.pipe.SetQuality("speed");
  EXPECT_TRUE(eventually([&] { return rig.created() == 3; }));
  EXPECT_EQ(rig.pipe.Quality(), "speed");
}

TEST(VideoPipe, ScreenChangeRebuildsTheEncoderAtTheNewSize) {
  Rig rig(screenOf(320, 240));
  rig.pipe.Start();
  ASSERT_TRUE(rig.track->WaitFor(2, 3000ms));
  Screen second = makeScreen(1, {{320, 0}, {320 + 176, 144}});
  rig.pipe.SetScreen(second);
  EXPECT_EQ(rig.pipe.CurrentScreen(), second);

  test::H264Decoder dec;
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : rig.track->samples())
      if (test::isIdr(s.data) && dec.Decode(s.data) == std::make_pair(176, 144)) return true;
    return false;
  }));
  EXPECT_EQ(rig.state->With([](auto& s) { return s.screens.back(); }), second);
  EXPECT_EQ(rig.state->With([](auto& s) { return s.closed; }), 1);
}

TEST(VideoPipe, UnchangedScreenIsSentOncePerSecondAndOnKeyFrameRequests) {
  ManualClock clock;
  const auto start = clock.Now();
  Rig rig(screenOf(160, 96), clock);
  rig.state->With([](auto& s) { return s.changed = false; });
  rig.pipe.Start();
  ASSERT_TRUE(rig.track->WaitFor(1, 3000ms));  // the first picture goes out at once
  // Half a second of an unchanged screen, looked at every 50 ms.
  for (int i = 0; i < 10; ++i) rig.step(clock, 50ms);
  EXPECT_EQ(rig.track->count(), 1u);

  // The request is served by a look at the screen, long before the refresh:
  // the look under way or the next one. Either may then wait for a later
  // time than the clock reads, so the clock is not moved again until the
  // picture is out.
  rig.pipe.RequestKeyFrame();
  clock.Advance(50ms);
  ASSERT_TRUE(rig.track->WaitFor(2, 3000ms));
  auto s = rig.track->samples();
  EXPECT_TRUE(test::isIdr(s[1].data));

  // The refresh falls due a second after the last sample (taken before or
  // after that move of the clock).
  const auto last = start + s[1].duration;
  while (clock.Now() < last + 950ms) rig.step(clock, 50ms);
  EXPECT_EQ(rig.track->count(), 2u);
  clock.Advance(50ms);
  ASSERT_TRUE(rig.track->WaitFor(3, 3000ms));
  s = rig.track->samples();
  EXPECT_EQ(s[2].duration, 1000ms);
}

// The once-a-second picture of an unchanged screen costs no encoding: it is
// a non-reference picture that decodes to the one before, and the encoder's
// next picture still decodes after it.
TEST(VideoPipe, UnchangedScreenIsRepeatedWithoutTheEncoder) {
  ManualClock clock;
  Rig rig(screenOf(160, 96), clock);
  rig.state->With([](auto& s) { return s.changed = false; });
  rig.pipe.Start();
  ASSERT_TRUE(rig.track->WaitFor(1, 3000ms));
  // Moves the clock on until the n-th sample is out. The pipe may still be
  // busy with a picture when the clock moves, and then waits for it to move
  // again: a look at the screen per step is not counted on.
  auto untilSample = [&](size_t n) {
    for (int i = 0; i < 400 && rig.track->count() < n; ++i) {
      clock.Advance(50ms);
      (void)rig.track->WaitFor(n, 20ms);
    }
    ASSERT_GE(rig.track->count(), n) << "the pipe is stuck";
  };
  auto refIdc = [](const std::vector<uint8_t>& au) { return au.size() > 4 ? au[4] >> 5 & 3 : -1; };
  test::H264Decoder dec;
  ASSERT_TRUE(dec.Decode(rig.track->samples()[0].data));
  const std::vector<uint8_t> first = dec.picture();

  for (size_t n = 2; n <= 4; ++n) {
    untilSample(n);
    const std::vector<uint8_t> au = rig.track->samples()[n - 1].data;
    EXPECT_EQ(refIdc(au), 0) << n;
    ASSERT_TRUE(dec.Decode(au)) << n;
    EXPECT_EQ(dec.picture(), first) << n;
  }
  EXPECT_EQ(rig.pipe.stats().repeats, 3);

  // A change is encoded and decodes after the repeats.
  rig.state->With([](auto& s) { return s.changed = true; });
  untilSample(5);
  rig.state->With([](auto& s) { return s.changed = false; });
  EXPECT_NE(refIdc(rig.track->samples()[4].data), 0);
  ASSERT_TRUE(dec.Decode(rig.track->samples()[4].data));
  EXPECT_NE(dec.picture(), first);

  // Switched off, the refresh is encoded again.
  rig.pipe.SetRepeatUnchanged(false);
  const size_t before = rig.track->count();
  const int64_t repeats = rig.pipe.stats().repeats;
  untilSample(before + 2);
  EXPECT_NE(refIdc(rig.track->samples()[before + 1].data), 0);
  EXPECT_EQ(rig.pipe.stats().repeats, repeats);
}

TEST(VideoPipe, ChangesThatWouldQueueBehindTheLinkWaitAndTheLastIsSent) {
  ManualClock clock;
  Rig rig(screenOf(160, 96), clock);
  rig.pipe.Start();
  ASSERT_TRUE(rig.track->WaitFor(1, 3000ms));
  // A second and more of pictures at the preset's rate still waits.
  rig.track->queued = 1 << 20;
  const size_t before = rig.track->count();
  for (int i = 0; i < 10; ++i) rig.step(clock, 40ms);
  EXPECT_EQ(rig.track->count(), before);
  EXPECT_GE(rig.pipe.stats().skipped, 5);
  // The link caught up and the screen stopped changing: the change that
  // was skipped is encoded, not repeated as the picture before.
  rig.state->With([](auto& s) { return s.changed = false; });
  rig.track->queued = 0;
  const int64_t repeats = rig.pipe.stats().repeats;
  for (int i = 0; i < 50 && rig.track->count() == before; ++i) rig.step(clock, 40ms);
  ASSERT_GT(rig.track->count(), before);
  EXPECT_EQ(rig.pipe.stats().repeats, repeats);
  test::H264Decoder dec;
  for (const auto& s : rig.track->samples()) ASSERT_TRUE(dec.Decode(s.data));
}

TEST(VideoPipe, FailingCapturesAreRetriedThenLoggedWithPauses) {
  test::LogCapture log;
  Rig rig(screenOf(160, 96));
  rig.pipe.Start();
  ASSERT_TRUE(rig.track->WaitFor(1, 3000ms));
  auto failStart = std::chrono::steady_clock::now();
  rig.state->With([](auto& s) { return s.failNext = true; });

  // 50 retries 50 ms apart, then the 51st failure ends the attempt.
  ASSERT_TRUE(eventually([&] { return log.Contains("video: fake capture failed"); }, 5000ms));
  auto firstLog = std::chrono::steady_clock::now();
  EXPECT_GE(firstLog - failStart, 2400ms);
  EXPECT_GE(rig.state->With([](auto& s) { return s.failures; }), 51);

  // Every new attempt now fails at its first capture, after a 300 ms pause.
  ASSERT_TRUE(eventually([&] { return rig.created() >= 3; }, 2000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - firstLog, 550ms);
  std::vector<std::string> lines = log.lines();
  EXPECT_GE(std::count(lines.begin(), lines.end(), "video: fake capture failed"), 2);

  // Recovery: the next attempt sends an IDR picture again.
  size_t before = rig.track->count();
  rig.state->With([](auto& s) { return s.failNext = false; });
  ASSERT_TRUE(rig.track->WaitFor(before + 1, 2000ms));
  EXPECT_TRUE(test::isIdr(rig.track->samples()[before].data));
}

TEST(VideoPipe, ScreenTooSmallForTheEncoderIsAnAttemptError) {
  test::LogCapture log;
  Rig rig(screenOf(1, 1));
  rig.pipe.Start();
  ASSERT_TRUE(eventually([&] { return rig.created() >= 2; }, 2000ms));
  // The encoder's own refusal, not just any line of the pipe's.
  EXPECT_TRUE(log.Contains("video: kodlayıcı: resim boyutu geçersiz"));
  EXPECT_EQ(rig.track->count(), 0u);
}

// The clock stands still after the first picture, so the pipe waits for the
// next frame's time for ever: only the stop can end that wait.
TEST(VideoPipe, StopEndsARunningAttemptWithoutALogLine) {
  test::LogCapture log;
  ManualClock clock;
  Rig rig(screenOf(160, 96), clock);
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    rig.pipe.Run();
    returned = true;
  });
  ASSERT_TRUE(rig.track->WaitFor(1, 3000ms));
  rig.pipe.Stop();
  rig.pipe.Stop();
  EXPECT_TRUE(eventually([&] { return returned.load(); }, 10s)) << "the stop left a wait running";
  clock.Advance(1h);  // ends such a wait, so that the test itself ends
  runner.join();
  EXPECT_FALSE(log.Contains("video:"));
  EXPECT_EQ(rig.state->With([](auto& s) { return s.closed; }), 1);
}

TEST(VideoPipe, StopDuringThePauseStartsNoNewAttempt) {
  test::LogCapture log;
  Rig rig(screenOf(160, 96));
  rig.state->With([](auto& s) { return s.failCreate = true; });
  std::thread runner([&] { rig.pipe.Run(); });
  ASSERT_TRUE(eventually([&] { return log.Contains("video: fake capturer refused"); }));
  rig.state->With([](auto& s) { return s.failCreate = false; });
  rig.pipe.Stop();
  runner.join();
  EXPECT_EQ(rig.created(), 0);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(VideoPipe, StopBeforeRunReturnsAtOnce) {
  Rig rig(screenOf(160, 96));
  rig.pipe.Stop();
  rig.pipe.Run();
  EXPECT_EQ(rig.created(), 0);
}

}  // namespace
}  // namespace qel

// The video pipeline over the real X11 capturer: what the session wires up.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "tests/support/eventually.h"
#include "tests/support/h264_decode.h"
#include "tests/support/manual_sequence.h"
#include "tests/support/recording_track.h"
#include "tests/support/xvfb.h"
#include "video/video_pipe.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// The real capturer, counting the pipe's looks at the screen.
class CountingCapturer : public Capturer {
 public:
  CountingCapturer(std::unique_ptr<Capturer> inner, std::shared_ptr<std::atomic<int>> calls)
      : inner_(std::move(inner)), calls_(std::move(calls)) {}
  Result<Frame> Next(std::chrono::nanoseconds timeout) override {
    Result<Frame> f = inner_->Next(timeout);
    ++*calls_;
    return f;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Capturer> inner_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// The pipe's clock moves only when the test moves it, so the refresh falls
// due exactly when the test says and a picture sent before it can only be
// the change.
TEST(X11Pipeline, StaticScreenSendsOneIdrThenOnlyTheRefresh) {
  test::Xvfb x(320, 240);
  QEL_REQUIRE_XVFB(x);
  std::vector<Screen> screens = x11::listScreens();
  ASSERT_EQ(screens.size(), 1u);

  ManualClock clock;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto track = std::make_shared<test::RecordingTrack>();
  VideoPipe pipe(
      track, screens[0],
      [calls](const Screen& s) -> Result<std::unique_ptr<Capturer>> {
        auto made = x11::createCapturer(s);
        if (!made) return std::unexpected(made.error());
        return std::make_unique<CountingCapturer>(std::move(*made), calls);
      },
      clock);
  // Moves the clock on and waits until the pipe has looked at the screen
  // again.
  auto step = [&] {
    const int before = calls->load();
    clock.Advance(50ms);
    ASSERT_TRUE(test::eventually([&] { return calls->load() > before; })) << "the pipe is stuck";
  };

  pipe.Start();
  ASSERT_TRUE(track->WaitFor(1, 10s));
  auto first = track->samples()[0];
  EXPECT_TRUE(test::isIdr(first.data));
  test::H264Decoder dec;
  EXPECT_EQ(dec.Decode(first.data), std::make_pair(320, 240));

  // Nothing changes on screen: XDamage keeps the pipeline from encoding
  // until the once-a-second refresh.
  for (int i = 0; i < 19; ++i) step();
  EXPECT_EQ(track->count(), 1u);
  clock.Advance(50ms);
  ASSERT_TRUE(track->WaitFor(2, 10s));
  EXPECT_EQ(track->samples()[1].duration, 1000ms);

  // A change goes out at the next look, not with the next refresh.
  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  for (int i = 0; i < 15 && track->count() < 3; ++i) step();
  ASSERT_TRUE(track->WaitFor(3, 10s));
  EXPECT_LT(track->samples()[2].duration, 1000ms);
}

}  // namespace
}  // namespace qel

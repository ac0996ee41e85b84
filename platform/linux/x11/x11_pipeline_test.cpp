// The video pipeline over the real X11 capturer: what the session wires up.

#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "tests/support/h264_decode.h"
#include "tests/support/recording_track.h"
#include "tests/support/xvfb.h"
#include "video/video_pipe.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(X11Pipeline, StaticScreenSendsOneIdrThenOnlyTheRefresh) {
  test::Xvfb x(320, 240);
  QEL_REQUIRE_XVFB(x);
  std::vector<Screen> screens = x11::listScreens();
  ASSERT_EQ(screens.size(), 1u);

  auto track = std::make_shared<test::RecordingTrack>();
  VideoPipe pipe(track, screens[0], [](const Screen& s) { return x11::createCapturer(s); });
  pipe.Start();
  ASSERT_TRUE(track->WaitFor(1, 3000ms));
  auto first = track->samples()[0];
  EXPECT_TRUE(test::isIdr(first.data));
  test::H264Decoder dec;
  EXPECT_EQ(dec.Decode(first.data), std::make_pair(320, 240));

  // Nothing changes on screen: XDamage keeps the pipeline from encoding
  // until the once-a-second refresh.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(track->count(), 1u);
  ASSERT_TRUE(track->WaitFor(2, 2000ms));
  EXPECT_GE(track->samples()[1].at - first.at, 950ms);

  // A change goes out within a few frame intervals.
  ASSERT_EQ(x.run("xsetroot -solid red"), 0);
  auto changedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(track->WaitFor(3, 1000ms));
  EXPECT_LT(track->samples()[2].at - changedAt, 500ms);
}

}  // namespace
}  // namespace qel

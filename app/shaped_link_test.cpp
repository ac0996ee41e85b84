// The picture on a slow link, end to end: a busy 1080p screen on a private
// X server, the real video pipeline and WebRTC peer, headless Chromium as the
// viewer, all inside a private network whose loopback is shaped. The
// encoder's rate must come down below the link's, without a storm of key
// frames, the viewer must keep getting pictures, and the rate must come back
// to the preset's once the link is cleared.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/webrtc/peer_connection.h"
#include "platform/linux/webrtc/testing/browser_viewer.h"
#include "platform/linux/x11/testing/busy_screen.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "tests/support/counting_track.h"
#include "tests/support/eventually.h"
#include "tests/support/shaped_link.h"
#include "tests/support/xvfb.h"
#include "video/video_pipe.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::CountingTrack;
using test::eventually;

int framesShown(test::BrowserViewer& b) {
  b.Send({{"t", "framesReport"}});
  auto r = b.Next("framesReport", 10s);
  return r ? static_cast<int>((*r)["f"].size()) : -1;
}

TEST(ShapedLink, TheRateFallsBelowTheLinksWithoutAKeyFrameStormAndRecovers) {
  auto link = test::ShapedLink::Enter();
  if (!link) {
    if (test::inCI()) FAIL() << "no private network: " << link.error().message();
    GTEST_SKIP() << "no private network: " << link.error().message();
  }
  constexpr int kLinkKbit = 1000;
  ASSERT_TRUE((*link)->SetRate(kLinkKbit));
  test::Xvfb x(1920, 1080);
  QEL_REQUIRE_XVFB(x);
  auto browser = test::BrowserViewer::Start();
  if (!browser) {
    if (test::inCI()) FAIL() << "viewer: " << browser.error().message();
    GTEST_SKIP() << "viewer: " << browser.error().message();
  }
  auto pc = webrtc::NewPeerConnection({.iceServers = {}, .liveness = {}, .loopback = true});
  ASSERT_TRUE(pc);
  auto track = (*pc)->AddH264Track("video", "qel");
  ASSERT_TRUE(track);
  ASSERT_TRUE((*pc)->CreateDataChannel("ctl"));
  auto pump = (*browser)->Negotiate(*pc, 20s);
  ASSERT_TRUE(pump);
  ASSERT_TRUE((*browser)->Next("open", 20s));

  std::vector<Screen> screens = x11::listScreens();
  ASSERT_FALSE(screens.empty());
  test::BusyScreen busy(12, nullptr);
  busy.Start();
  auto counting = std::make_shared<CountingTrack>(*track);
  VideoPipe pipe(counting, screens[0], [](const Screen& s) { return x11::createCapturer(s); });
  // As the session wires them.
  (*track)->OnLinkFeedback([&pipe](const LinkFeedback& f) { pipe.OnLinkFeedback(f); });
  (*track)->OnKeyFrameRequest([&pipe] { pipe.RequestKeyFrame(); });
  pipe.Start();
  (*browser)->Send({{"t", "frames"},
                    {"cell", test::kCounterCell},
                    {"cells", test::kCounterCells},
                    {"width", 1920}});

  // Down below the link's rate, and the picture made smaller for it.
  EXPECT_TRUE(eventually([&] { return pipe.Link().bps < kLinkKbit * 1000; }, 30s))
      << pipe.Link().bps;
  EXPECT_TRUE(eventually([&] { return pipe.Link().reduced; }, 30s));
  // Settled: ten seconds of a viewer asking for what it lost. A key frame
  // per request would be dozens; each change of the picture's size makes
  // one, and requests are spaced by what a key frame costs.
  std::this_thread::sleep_for(3s);
  (void)framesShown(**browser);
  const int keysBefore = counting->keyFrames;
  std::this_thread::sleep_for(10s);
  const int keys = counting->keyFrames - keysBefore;
  const int shown = framesShown(**browser);
  EXPECT_LE(keys, 6) << "key frames in 10 s at " << kLinkKbit << " kbit/s";
  EXPECT_GE(shown, 50) << "pictures the viewer showed in 10 s";

  // The link is cleared: the preset's rate and size come back.
  ASSERT_TRUE((*link)->SetRate(0));
  EXPECT_TRUE(eventually([&] { return pipe.Link().bps == findPreset("auto")->bitrate; }, 30s))
      << pipe.Link().bps;
  EXPECT_TRUE(eventually([&] { return !pipe.Link().reduced && pipe.Link().width == 1920; }, 30s));

  pipe.Stop();
  busy.Stop();
  pump = std::nullopt;
  (*pc)->Close();
}

}  // namespace
}  // namespace qel

// Frames of a real headless GNOME compositor through PipeWire: size,
// content, damage, the screen switch, and every way the stream can end.
// One screencast at a time: the compositor spends most of a core on one.
#include "platform/linux/wayland/wayland_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_names.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/session_keeper.h"
#include "platform/linux/wayland/testing/monitors.h"
#include "shell/task.h"
#include "tests/support/wayland_rig.h"

namespace qel::wayland {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Calls Next until `want` accepts a frame or the (generous) deadline
// passes; the accepted frame, or the last error.
template <typename Want>
Result<Frame> nextUntil(Capturer& cap, Want want, std::chrono::seconds limit = 15s) {
  const auto deadline = Steady::now() + limit;
  Result<Frame> f = fail("no frame");
  while (Steady::now() < deadline) {
    f = cap.Next(200ms);
    if (!f || want(*f)) return f;
  }
  return fail("no such frame before the deadline");
}

// The pointer moved through the session (the compositor drops a session's
// first pointer event, so it goes twice).
void movePointer(MutterSession& s, double x, double y) {
  for (int i = 0; i < 2; ++i) {
    Result<Variant> r =
        callSync(s.bus(), kRemoteDesktopName, s.sessionPath(), kRemoteSessionIface,
                 "NotifyPointerMotionAbsolute",
                 g_variant_new("(sdd)", s.streamPath().c_str(), x, y), nullptr, 5000);
    ASSERT_TRUE(r) << r.error().message();
  }
}

// The colour bytes of the square of 48 x 48 pixels around (cx, cy).
std::vector<uint8_t> patch(const ImageView& img, int cx, int cy) {
  std::vector<uint8_t> out;
  for (int y = cy - 24; y < cy + 24; ++y)
    for (int x = cx - 24; x < cx + 24; ++x)
      for (int c = 0; c < 3; ++c) out.push_back(img.row(y)[4 * x + c]);
  return out;
}

class WaylandCapture : public ::testing::Test {
 protected:
  void open(std::vector<test::WaylandRig::Size> monitors) {
    rig_ = std::make_unique<test::WaylandRig>(std::move(monitors));
    if (!rig_->ok()) return;
    auto d = MutterDesktop::Connect();
    ASSERT_TRUE(d) << d.error().message();
    desktop_ = *d;
    screens_ = desktop_->Screens();
    auto s = desktop_->OpenSession();
    ASSERT_TRUE(s) << s.error().message();
    session_ = *s;
  }
  void TearDown() override {
    session_.reset();
    desktop_.reset();
    rig_.reset();
  }

  std::unique_ptr<test::WaylandRig> rig_;
  std::shared_ptr<MutterDesktop> desktop_;
  std::vector<Screen> screens_;
  std::shared_ptr<MutterSession> session_;
};

TEST_F(WaylandCapture, FramesOfTheMonitorOnlyWhenItChangesAndOfTheOtherAfterASwitch) {
  open({{1920, 1080}, {1280, 720}});
  QEL_REQUIRE_WAYLAND(*rig_);
  ASSERT_EQ(2u, screens_.size());

  auto cap = createCapturer(desktop_, screens_[0]);
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_EQ(rectAt(0, 0, 1920, 1080), session_->streamBounds());
  Result<Frame> first = nextUntil(**cap, [](const Frame& f) { return f.image.has_value(); });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(1920, first->image->width);
  EXPECT_EQ(1080, first->image->height);
  EXPECT_GE(first->image->stride, 1920u * 4);

  // Still: the same image, not changed.
  Result<Frame> still = nextUntil(**cap, [](const Frame& f) { return !f.changed; });
  ASSERT_TRUE(still) << still.error().message();
  ASSERT_TRUE(still->image);
  EXPECT_EQ(1920, still->image->width);

  // The pointer drawn into the frames where it was moved to; elsewhere the
  // picture stays as it was.
  const std::vector<uint8_t> there = patch(*still->image, 700, 400);
  const std::vector<uint8_t> elsewhere = patch(*still->image, 1500, 900);
  movePointer(*session_, 700, 400);
  Result<Frame> moved = nextUntil(**cap, [&](const Frame& f) {
    return f.changed && f.image && patch(*f.image, 700, 400) != there;
  });
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(elsewhere, patch(*moved->image, 1500, 900));

  // The other monitor: its own size, and the first stream ends with it.
  auto other = createCapturer(desktop_, screens_[1]);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(rectAt(1920, 0, 1280, 720), session_->streamBounds());
  Result<Frame> second = nextUntil(**other, [](const Frame& f) { return f.image.has_value(); });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(1280, second->image->width);
  EXPECT_EQ(720, second->image->height);
  EXPECT_FALSE((*cap)->Next(100ms)) << "the replaced stream still delivered";
  (*cap)->Close();
  (*other)->Close();
}

// A monitor that changes size (turned: the virtual monitors have one mode)
// goes on at its new size: the compositor closes the session, the keeper
// opens another, and the same capturer goes on in it with frames of the new
// size, marked changed. A capturer made again for the screen as it was
// listed before records the same monitor.
TEST_F(WaylandCapture, AMonitorThatChangesSizeGoesOnAtItsNewSize) {
  open({{1280, 720}, {640, 480}});
  QEL_REQUIRE_WAYLAND(*rig_);
  ASSERT_EQ(2u, screens_.size());
  session_.reset();  // the keeper's sessions instead
  BlockingPool pool{"keeper", 1, 8};
  std::atomic<bool> lost{false};
  auto keeper = SessionKeeper::Open(
      desktop_, [&] { lost = true; },
      [&](std::function<void()> task) { return pool.TryPost(std::move(task)); });
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto cap = createCapturer(desktop_, screens_[0]);
  ASSERT_TRUE(cap) << cap.error().message();
  Result<Frame> first = nextUntil(**cap, [](const Frame& f) { return f.image.has_value(); });
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(1280, first->image->width);

  struct Turn {
    uint32_t transform;
    int width, height;
  };
  for (const Turn& t : {Turn{1, 720, 1280}, Turn{0, 1280, 720}}) {
    SCOPED_TRACE(t.transform);
    Result<void> turned = testing::turnMonitor("Meta-0", t.transform);
    ASSERT_TRUE(turned) << turned.error().message();
    Result<Frame> resized = nextUntil(
        **cap, [&](const Frame& f) { return f.changed && f.image && f.image->width == t.width; });
    ASSERT_TRUE(resized) << resized.error().message();
    EXPECT_EQ(t.height, resized->image->height);
    EXPECT_GE(resized->image->stride, static_cast<size_t>(t.width) * 4);
    // The viewer's positions, still given in the screen as listed, are
    // scaled onto the new stream.
    auto now = desktop_->Current();
    ASSERT_TRUE(now);
    EXPECT_EQ(screens_[0].bounds, now->shownBounds());
    EXPECT_EQ(rectAt(0, 0, t.width, t.height), now->streamBounds());
    // Rows of the whole new size are readable (ASan sees a short buffer).
    uint64_t sum = 0;
    for (int y = 0; y < t.height; ++y) sum += resized->image->row(y)[4 * (t.width - 1)];
    (void)sum;
  }
  EXPECT_FALSE(lost);

  // The screen as listed before a turn still means that monitor once the
  // screens are listed again with its new size.
  (*cap)->Close();
  ASSERT_TRUE(testing::turnMonitor("Meta-0", 1));
  const auto until = Steady::now() + 15s;
  while (desktop_->Screens().at(0).bounds == screens_[0].bounds && Steady::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(rectAt(0, 0, 720, 1280), desktop_->Screens().at(0).bounds);
  // The turn closed the session the keeper holds (its monitor was
  // recorded): the next one comes.
  while (!desktop_->Current() && Steady::now() < until) std::this_thread::sleep_for(20ms);
  auto again = createCapturer(desktop_, screens_[0]);
  ASSERT_TRUE(again) << again.error().message();
  Result<Frame> f = nextUntil(**again, [](const Frame& f) { return f.image.has_value(); });
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(720, f->image->width);
  EXPECT_EQ(1280, f->image->height);
  (*again)->Close();
}

TEST_F(WaylandCapture, NoSessionOrAnUnknownScreenIsRefused) {
  open({{1280, 720}});
  QEL_REQUIRE_WAYLAND(*rig_);
  EXPECT_FALSE(createCapturer(desktop_, makeScreen(3, rectAt(0, 0, 640, 480))));
  session_->Stop();
  ASSERT_EQ(1u, screens_.size());
  EXPECT_FALSE(createCapturer(desktop_, screens_[0]));
}

// Every way the stream can end gives an error from Next, and every call
// returns (a hang would be ctest's time-out).
TEST_F(WaylandCapture, AnEndedStreamIsAnErrorNeverAHang) {
  enum class Fault {
    CompositorKilled,
    PipeWireKilled,
    NodeDestroyed,
    StreamForgotten,
    SessionStopped
  };
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case kCases[] = {
      {"compositor killed", Fault::CompositorKilled},
      {"PipeWire killed", Fault::PipeWireKilled},
      {"stream's node destroyed", Fault::NodeDestroyed},
      {"stream forgotten", Fault::StreamForgotten},
      {"session stopped", Fault::SessionStopped},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    open({{1280, 720}});
    QEL_REQUIRE_WAYLAND(*rig_);
    auto cap = createCapturer(desktop_, screens_.at(0));
    ASSERT_TRUE(cap) << cap.error().message();
    Result<Frame> first = nextUntil(**cap, [](const Frame& f) { return f.image.has_value(); });
    ASSERT_TRUE(first) << first.error().message();

    switch (c.fault) {
      case Fault::CompositorKilled:
        rig_->Kill(test::WaylandRig::Part::Compositor);
        break;
      case Fault::PipeWireKilled:
        rig_->Kill(test::WaylandRig::Part::PipeWire);
        break;
      case Fault::NodeDestroyed:
        ASSERT_EQ(0, rig_->run("pw-cli destroy " + std::to_string(session_->streamNode()) +
                               " >/dev/null 2>&1"));
        break;
      case Fault::StreamForgotten:
        session_->StopStream(session_->streamPath());
        break;
      case Fault::SessionStopped:
        session_->Stop();
        break;
    }
    Result<Frame> after = nextUntil(**cap, [](const Frame&) { return false; });
    ASSERT_FALSE(after);
    EXPECT_NE("no such frame before the deadline", after.error().message());
    // The error stays.
    EXPECT_FALSE((*cap)->Next(10ms));
    (*cap)->Close();
  }
}

}  // namespace
}  // namespace qel::wayland

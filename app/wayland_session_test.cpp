// Whole sessions over the GNOME route on a private headless GNOME desktop
// (tests/support/wayland_rig.h): the route as the program composes it, a
// Host on the local signaling server, Chromium and the scripted WebRTC
// viewer as technicians, and a native Wayland application receiving the
// viewer's input.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/gnome_route.h"
#include "app/testing/connected_viewer.h"
#include "app/testing/console_page.h"
#include "app/testing/session_rig.h"
#include "input/local_lock.h"
#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_names.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/testing/gtk_client.h"
#include "platform/linux/wayland/testing/monitors.h"
#include "platform/linux/webrtc/gst_util.h"
#include "tests/support/eventually.h"
#include "tests/support/h264_decode.h"
#include "tests/support/log_capture.h"
#include "tests/support/wayland_rig.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::ConsolePage;

constexpr const char* kPassword = "kiraz42";

using test::eventually;

// The GNOME route's sessions behind a Host on the local signaling server,
// with the lock the program gives Wayland.
struct GnomeHost {
  explicit GnomeHost(std::shared_ptr<wayland::MutterDesktop> d) : desktop(std::move(d)) {
    SessionDeps sd;
    sd.input = app::composeGnomeSessions(desktop, sd, clipTimer, blocking);
    sd.lock = lock;
    rig = std::make_unique<test::SessionRig>(0, 0, kPassword, std::move(sd));
  }

  // The compositor's session of the viewer's session, and whether the
  // compositor still has it (asked on a connection of the test's own).
  std::string sessionPath() {
    auto s = desktop->Current();
    return s ? s->sessionPath() : std::string();
  }
  static bool inCompositor(const std::string& path) {
    auto bus = wayland::connectSessionBus();
    if (!bus) return false;
    bool there = wayland::getProperty(*bus, wayland::kRemoteDesktopName, path,
                                      wayland::kRemoteSessionIface, "SessionId", 5000)
                     .has_value();
    g_object_unref(*bus);
    return there;
  }

  std::shared_ptr<wayland::MutterDesktop> desktop;
  ThreadSequence clipTimer{"clip-timer"};
  BlockingPool blocking{"qel-blocking", 2, 32};
  ThreadSequence unlockSeq{"qel-unlock"};
  std::shared_ptr<LocalLock> lock =
      std::make_shared<LocalLock>(unavailableGrabber(app::kWaylandLockReason), unlockSeq);
  std::unique_ptr<test::SessionRig> rig;  // last: its sessions go first
};

// Waits until the viewer decodes a picture of w x h.
bool decodesPictureOf(test::ConnectedViewer& v, int w, int h, std::chrono::seconds limit = 20s) {
  test::H264Decoder dec;
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto units = v.tv().WaitVideo(done + 1, 1s);
    for (; done < units.size(); ++done) {
      auto size = dec.Decode(units[done]);
      if (size && size->first == w && size->second == h) return true;
    }
  }
  return false;
}

json screenOfWidth(const json& hello, int w) {
  for (const auto& s : hello["screens"])
    if (s["w"] == w) return s;
  return nullptr;
}

TEST(WaylandSession, ChromiumSeesTheScreenTheViewerDrivesAnApplicationNothingIsLeft) {
  // GStreamer scans its plugins once per process; done here, it does not eat
  // into the first session's time to make its offer on a busy machine.
  webrtc::ensureGstInit();
  test::WaylandRig desk({{1920, 1080}, {1280, 720}});
  QEL_REQUIRE_WAYLAND(desk);
  auto desktop = wayland::MutterDesktop::Connect();
  ASSERT_TRUE(desktop) << desktop.error().message();
  GnomeHost host(*desktop);
  ASSERT_TRUE(host.rig->ok()) << host.rig->error();
  const std::string id = host.rig->WaitRegistered();
  ASSERT_FALSE(id.empty());
  // A native application full-screen on the second monitor, for the input
  // and clipboard below.
  wayland::testing::GtkClient app(1);
  ASSERT_TRUE(app.ok()) << app.error();

  // Chromium: the primary monitor decoded at its size; the lock reported
  // unavailable with its reason.
  {
    auto opened = ConsolePage::Open({{"server", host.rig->url()},
                                     {"id", id},
                                     {"password", kPassword},
                                     {"name", "Ayşe"},
                                     {"tech", "t-1"}});
    if (!opened) {
      if (test::inCI()) FAIL() << opened.error().msg;
      GTEST_SKIP() << opened.error().msg;
    }
    auto& page = **opened;
    auto hello = page.waitMsg("ctl", "hello", 20s);
    ASSERT_TRUE(hello) << page.log();
    const json& h = (*hello)["msg"];
    EXPECT_EQ(h["screenOk"], true);
    EXPECT_EQ(h["inputOk"], true);
    EXPECT_EQ(h["screens"].size(), 2u) << h.dump();
    EXPECT_EQ(h["block"], (json{{"on", false}, {"error", app::kWaylandLockReason}}));
    auto video = page.WaitFor(
        [](const json& e) {
          return str(e, "t") == "video" && num(e, "framesDecoded") > 0 && num(e, "width") > 0;
        },
        20s);
    ASSERT_TRUE(video) << page.log();
    EXPECT_EQ(num(*video, "width"), 1920);
    EXPECT_EQ(num(*video, "height"), 1080);

    const std::string path = host.sessionPath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(GnomeHost::inCompositor(path));
    host.rig->host().Disconnect();
    ASSERT_TRUE(page.waitMsg("ctl", "bye", 10s)) << page.log();
    EXPECT_TRUE(eventually([&] { return !GnomeHost::inCompositor(path); }))
        << "the session's end left its remote-desktop session in the compositor";
  }

  // The scripted viewer switches to the second monitor, where the native
  // application covers the screen, and clicks and types into it.
  ASSERT_TRUE(host.rig->ui.WaitFor("SessionEnded host-closed", 10s));
  test::ConnectedViewer v(*host.rig, id, kPassword);
  ASSERT_TRUE(v.ok()) << v.error();
  json hello = v.NextCtl("hello", 20s);
  ASSERT_FALSE(hello.is_null());
  json second = screenOfWidth(hello, 1280);
  ASSERT_FALSE(second.is_null()) << hello.dump();
  ASSERT_TRUE(v.SendCtl(json{{"t", "screen"}, {"id", second["id"]}}.dump()));
  json changed = v.NextCtl("screen-changed", 10s);
  EXPECT_EQ(changed["current"], second["id"]);

  // The stream of the second monitor is what motion is relative to once
  // its capture runs: wait for its pictures before pointing. The pointer
  // enters the application with the first positioned event.
  ASSERT_TRUE(decodesPictureOf(v, 1280, 720));
  for (const char* m :
       {R"({"t":"mm","x":0.25,"y":0.5})", R"({"t":"md","b":0})", R"({"t":"mu","b":0})",
        R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})"})
    ASSERT_TRUE(v.SendCtl(m));
  auto press = app.NextOf({"button"});
  ASSERT_TRUE(press);
  EXPECT_EQ((*press)["press"], true);
  EXPECT_EQ(static_cast<int>((*press)["x"].get<double>()), 320) << press->dump();
  EXPECT_EQ(static_cast<int>((*press)["y"].get<double>()), 360) << press->dump();
  auto release = app.NextOf({"button"});
  ASSERT_TRUE(release);
  EXPECT_EQ((*release)["press"], false);
  auto key = app.NextOf({"key"});
  ASSERT_TRUE(key);
  EXPECT_EQ(str(*key, "name"), "a") << key->dump();

  // Clipboard text both ways: the viewer's reaches the application; what
  // the application copies reaches the viewer once, not echoed back.
  ASSERT_TRUE(v.SendCtl(R"({"t":"clip","text":"uzaktan: çağrı 42"})"));
  EXPECT_TRUE(eventually([&] { return app.PasteText(2s) == "uzaktan: çağrı 42"; }, 20s));
  ASSERT_TRUE(app.CopyText("yerel: şğü"));
  json clip = v.NextCtl("clip", 15s);
  EXPECT_EQ(clip["text"], "yerel: şğü") << clip.dump();

  const std::string path = host.sessionPath();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
  EXPECT_TRUE(eventually([&] { return !GnomeHost::inCompositor(path); }));
}

// A part of the desktop fails or changes mid-session: the session ends
// with a log line and the viewer is told, or the picture comes back from a
// new stream; either way the host goes on and is still reachable.
TEST(WaylandSession, ADesktopPartGoneOrChangedEndsOrRebuildsTheSessionTheHostStaysUp) {
  webrtc::ensureGstInit();
  enum class Fault { CompositorKilled, PipeWireKilled, NodeDestroyed, MonitorTurned };
  enum class Then { Ends, Rebuilds };
  struct Case {
    const char* name;
    Fault fault;
    Then then;
    const char* logLine;
  };
  const Case kCases[] = {
      {"compositor killed", Fault::CompositorKilled, Then::Ends, "masaüstü oturumu kapandı"},
      {"PipeWire killed", Fault::PipeWireKilled, Then::Ends, "masaüstü oturumu kapandı"},

      {"stream's node destroyed", Fault::NodeDestroyed, Then::Rebuilds, "ekran yakalama durdu"},
      {"monitor turned", Fault::MonitorTurned, Then::Rebuilds,
       "uzak masaüstü oturumu yeniden açıldı"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::WaylandRig desk;
    QEL_REQUIRE_WAYLAND(desk);
    auto desktop = wayland::MutterDesktop::Connect();
    ASSERT_TRUE(desktop) << desktop.error().message();
    GnomeHost host(*desktop);
    ASSERT_TRUE(host.rig->ok()) << host.rig->error();
    const std::string id = host.rig->WaitRegistered();
    ASSERT_FALSE(id.empty());
    test::LogCapture log;

    {
      test::ConnectedViewer v(*host.rig, id, kPassword);
      ASSERT_TRUE(v.ok()) << v.error();
      ASSERT_FALSE(v.NextCtl("hello", 20s).is_null());
      const size_t before = v.tv().WaitVideo(1, 15s).size();
      ASSERT_GT(before, 0u);
      switch (c.fault) {
        case Fault::CompositorKilled:
          desk.Kill(test::WaylandRig::Part::Compositor);
          break;
        case Fault::PipeWireKilled:
          desk.Kill(test::WaylandRig::Part::PipeWire);
          break;
        case Fault::NodeDestroyed: {
          auto s = host.desktop->Current();
          ASSERT_TRUE(s);
          ASSERT_EQ(0, desk.run("pw-cli destroy " + std::to_string(s->streamNode()) +
                                " >/dev/null 2>&1"));
          break;
        }
        case Fault::MonitorTurned: {
          Result<void> turned = wayland::testing::turnMonitor("Meta-0", 1);
          ASSERT_TRUE(turned) << turned.error().message();
          break;
        }
      }
      if (c.then == Then::Ends) {
        json bye = v.NextCtl("bye", 15s);
        EXPECT_EQ(bye["reason"], "desktop-lost") << bye.dump();
        EXPECT_TRUE(host.rig->ui.WaitFor("SessionEnded desktop-lost", 10s));
      } else {
        // Once the capture has been told, a new stream and a new encoder:
        // pictures again, a key picture among them.
        ASSERT_TRUE(eventually([&] { return log.Contains(c.logLine); }, 20s)) << c.logLine;
        const size_t told = v.tv().WaitVideo(before, 1s).size();
        EXPECT_TRUE(eventually(
            [&] {
              auto units = v.tv().WaitVideo(told + 1, 1s);
              for (size_t i = told; i < units.size(); ++i)
                if (test::isIdr(units[i])) return true;
              return false;
            },
            30s))
            << "no picture after the stream ended";
        ASSERT_TRUE(v.SendCtl(R"({"t":"screens-refresh"})"));
        EXPECT_FALSE(v.NextCtl("screens", 10s).is_null()) << "the session ended";
        ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
        ASSERT_TRUE(host.rig->ui.WaitFor("SessionEnded remote", 15s));
      }
      EXPECT_TRUE(eventually([&] { return log.Contains(c.logLine); }, 10s)) << c.logLine;
    }

    // Still registered: a new viewer gets a session.
    test::ConnectedViewer again(*host.rig, id, kPassword);
    ASSERT_TRUE(again.ok()) << again.error();
    json hello = again.NextCtl("hello", 20s);
    EXPECT_FALSE(hello.is_null());
    // Without the compositor no session can be opened; without PipeWire
    // the compositor still opens one (its streams then fail).
    if (c.fault == Fault::CompositorKilled) {
      EXPECT_EQ(hello["screenOk"], false) << hello.dump();
    }
  }
}

}  // namespace
}  // namespace qel

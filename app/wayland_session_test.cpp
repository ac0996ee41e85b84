// Whole sessions over the GNOME route on a private headless GNOME desktop
// (tests/support/wayland_rig.h): the route as the program composes it, a
// Host on the local signaling server, Chromium and the scripted WebRTC
// viewer as technicians, and a native Wayland application receiving the
// viewer's input.

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/gnome_route.h"
#include "app/testing/connected_viewer.h"
#include "app/testing/console_page.h"
#include "app/testing/session_rig.h"
#include "input/input.h"
#include "input/keymap.h"
#include "input/local_lock.h"
#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/injector_mutter.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_names.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/testing/gtk_client.h"
#include "platform/linux/wayland/testing/monitors.h"
#include "platform/linux/webrtc/gst_util.h"
#include "session/control_channel.h"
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

// Waits until the viewer decodes a picture of w x h among the video units
// from `from` on; the decoder starts at the first key picture there.
bool decodesPictureOf(test::ConnectedViewer& v, int w, int h, size_t from = 0,
                      std::chrono::seconds limit = 20s) {
  test::H264Decoder dec;
  size_t done = from;
  bool key = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto units = v.tv().WaitVideo(done + 1, 1s);
    for (; done < units.size(); ++done) {
      key = key || test::isIdr(units[done]);
      if (!key) continue;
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

// The console's side of long control messages: cut into "~part" pieces on
// the way out, joined on the way in.
bool sendCtl(test::ConnectedViewer& v, const json& msg) {
  const std::string text = msg.dump();
  if (text.size() <= kCtlPieceBytes) return v.SendCtl(text);
  const auto pieces = splitUTF8(text, kCtlPieceBytes);
  for (size_t i = 0; i < pieces.size(); ++i)
    if (!v.SendCtl(
            json{{"t", "~part"}, {"id", 42}, {"i", i}, {"n", pieces.size()}, {"d", pieces[i]}}
                .dump()))
      return false;
  return true;
}

// The next whole control message of type t, pieces joined; null when none
// came in time.
json nextCtlJoined(test::ConnectedViewer& v, const std::string& t, std::chrono::seconds limit) {
  std::map<int64_t, std::string> parts;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto m = v.tv().NextMessage("ctl", left);
    if (!m) return nullptr;
    json j = json::parse(m->str(), nullptr, false);
    if (str(j, "t") == "~part") {
      std::string& joined = parts[j["id"].get<int64_t>()];
      joined += str(j, "d");
      if (j["i"] != j["n"].get<int>() - 1) continue;
      j = json::parse(joined, nullptr, false);
    }
    if (str(j, "t") == t) return j;
  }
}

std::string imageOf(const json& clip) {
  const std::string url = str(clip, "image");
  const std::string prefix = "data:image/png;base64,";
  if (url.rfind(prefix, 0) != 0) return "";
  auto bytes = base64Decode(std::string_view(url).substr(prefix.size()));
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// A PNG's signature and header chunk, then bytes of no pattern: longer than
// one control message, so it goes in pieces both ways, and than a pipe
// holds at once.
std::string bigPng(unsigned seed) {
  static const unsigned char kHead[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,
                                        0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52};
  std::string png(reinterpret_cast<const char*>(kHead), sizeof kHead);
  std::mt19937 rng(seed);
  while (png.size() < 150000) png += static_cast<char>(rng());
  return png;
}

// GDK's modifier bits in a key report.
constexpr int kShiftMask = 1, kControlMask = 4, kMod1Mask = 8, kMod5Mask = 128;

// A key report as "+38" (keycode 38 pressed) or "-38" (released); the
// keycodes are the X-style ones GDK reports, evdev codes plus 8.
std::string keyReport(const json& e) {
  return ((e["press"] == true) ? "+" : "-") + std::to_string(e["code"].get<int>());
}
std::string pressOf(const char* key) {
  return "+" + std::to_string(wayland::evdevCode(*keyFromName(key)) + 8);
}
std::string releaseOf(const char* key) {
  return "-" + std::to_string(wayland::evdevCode(*keyFromName(key)) + 8);
}

// Sends a tap of F20 and drops the application's key reports up to its
// release: every key report after it is caused by what follows.
bool keyMarker(test::ConnectedViewer& v, wayland::testing::GtkClient& app) {
  if (!v.SendCtl(R"({"t":"kd","c":"F20"})") || !v.SendCtl(R"({"t":"ku","c":"F20"})")) return false;
  for (;;) {
    auto e = app.NextOf({"key"});
    if (!e) return false;
    if (keyReport(*e) == releaseOf("F20")) return true;
  }
}

TEST(WaylandSession, ChromiumSeesTheScreenTheViewerDrivesApplicationsNothingIsLeft) {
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
  // A native application full-screen on each monitor, for the input and
  // clipboard below; both there before any session (a window made
  // full-screen later was seen to move only after its first reports).
  wayland::testing::GtkClient apps[] = {wayland::testing::GtkClient(0),
                                        wayland::testing::GtkClient(1)};
  for (auto& app : apps) ASSERT_TRUE(app.ok()) << app.error();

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

  // The scripted viewer shows each monitor in turn, the second first, and
  // clicks into the application covering it.
  ASSERT_TRUE(host.rig->ui.WaitFor("SessionEnded host-closed", 10s));
  test::ConnectedViewer v(*host.rig, id, kPassword);
  ASSERT_TRUE(v.ok()) << v.error();
  json hello = v.NextCtl("hello", 20s);
  ASSERT_FALSE(hello.is_null());
  struct Click {
    double x, y;
    int button;     // the viewer's
    int gtkButton;  // what the application sees
  };
  static constexpr Click kClicks[] = {
      {0.25, 0.5, 0, 1}, {0, 0, 0, 1}, {1, 1, 2, 3}, {0.75, 0.1, 1, 2}};
  for (int monitor : {1, 0}) {
    SCOPED_TRACE("monitor " + std::to_string(monitor));
    auto& app = apps[monitor];
    const json& r = app.ready();
    const Rect bounds = rectAt(r["mx"], r["my"], r["mw"], r["mh"]);
    json screen = screenOfWidth(hello, bounds.width());
    ASSERT_FALSE(screen.is_null()) << hello.dump();
    const size_t shownBefore = v.tv().WaitVideo(0, 0s).size();
    ASSERT_TRUE(v.SendCtl(json{{"t", "screen"}, {"id", screen["id"]}}.dump()));
    json changed = v.NextCtl("screen-changed", 10s);
    EXPECT_EQ(changed["current"], screen["id"]);
    // Motion is relative to the stream of the monitor once its capture
    // runs: its pictures first, then the pointer goes in.
    ASSERT_TRUE(decodesPictureOf(v, bounds.width(), bounds.height(), shownBefore));
    ASSERT_TRUE(v.SendCtl(R"({"t":"mm","x":0.5,"y":0.5})"));
    ASSERT_TRUE(app.NextOf({"enter", "motion"})) << "the pointer did not come into the window";
    for (const Click& c : kClicks) {
      SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
      for (const char* t : {"md", "mu"})
        ASSERT_TRUE(v.SendCtl(json{{"t", t}, {"x", c.x}, {"y", c.y}, {"b", c.button}}.dump()));
      const Point want = mapPointer(c.x, c.y, bounds);
      for (bool pressed : {true, false}) {
        auto e = app.NextOf({"button"});
        ASSERT_TRUE(e) << "no button event";
        EXPECT_EQ(pressed, (*e)["press"] == true);
        EXPECT_EQ(c.gtkButton, (*e)["button"].get<int>());
        EXPECT_EQ(want.x - bounds.min.x, static_cast<int>((*e)["x"].get<double>()));
        EXPECT_EQ(want.y - bounds.min.y, static_cast<int>((*e)["y"].get<double>()));
      }
    }
  }
  // From here on the primary monitor's application, clicked last, has the
  // pointer and the keyboard.
  auto& app = apps[0];

  // The wheel where the pointer is, in steps of the viewer's pixels; a
  // click marks the end of what each wheel event caused.
  {
    struct Wheel {
      double dx, dy;
      std::vector<std::string> steps;
    };
    const Wheel kWheels[] = {
        {0, 120, {"down", "down"}}, {0, -60, {"up"}}, {-100, 0, {"left", "left"}}};
    for (const Wheel& w : kWheels) {
      SCOPED_TRACE("wheel " + std::to_string(w.dx) + "," + std::to_string(w.dy));
      ASSERT_TRUE(v.SendCtl(json{{"t", "wh"}, {"dx", w.dx}, {"dy", w.dy}}.dump()));
      ASSERT_TRUE(v.SendCtl(R"({"t":"md","b":0})"));
      ASSERT_TRUE(v.SendCtl(R"({"t":"mu","b":0})"));
      std::vector<std::string> seen;
      for (;;) {
        auto e = app.NextOf({"scroll", "button"});
        ASSERT_TRUE(e) << "the marker click did not arrive";
        if (str(*e, "ev") == "button") break;
        if (str(*e, "dir") != "smooth") seen.push_back(str(*e, "dir"));
      }
      ASSERT_TRUE(app.NextOf({"button"}));  // the release
      EXPECT_EQ(w.steps, seen);
    }
  }

  // Keys with modifiers and a combination: the positions the application
  // sees in order, and the modifiers held at the main key. The right Alt
  // is AltGr on most European layouts; on the compositor's US layout it is
  // a second Alt: what is checked is that it is held, as a modifier.
  {
    struct Keys {
      const char* name;
      std::vector<std::string> send;
      std::vector<std::string> seen;  // pressOf / releaseOf, in order
      size_t main;                    // the report whose modifiers count
      int mask;                       // any of these held
      int all;                        // all of these held
      const char* keyName;            // GDK's name of the main key's symbol
    };
    const Keys kKeys[] = {
        {"Shift+A",
         {R"({"t":"kd","c":"ShiftLeft"})", R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})",
          R"({"t":"ku","c":"ShiftLeft"})"},
         {pressOf("ShiftLeft"), pressOf("KeyA"), releaseOf("KeyA"), releaseOf("ShiftLeft")},
         1,
         kShiftMask,
         kShiftMask,
         "A"},
        {"AltGr+Q",
         {R"({"t":"kd","c":"AltRight"})", R"({"t":"kd","c":"KeyQ"})", R"({"t":"ku","c":"KeyQ"})",
          R"({"t":"ku","c":"AltRight"})"},
         {pressOf("AltRight"), pressOf("KeyQ"), releaseOf("KeyQ"), releaseOf("AltRight")},
         1,
         kMod1Mask | kMod5Mask,
         0,
         nullptr},
        {"Ctrl+Alt+Del",
         {R"({"t":"combo","keys":["ControlLeft","AltLeft","Delete"]})"},
         {pressOf("ControlLeft"), pressOf("AltLeft"), pressOf("Delete"), releaseOf("Delete"),
          releaseOf("AltLeft"), releaseOf("ControlLeft")},
         2,
         kControlMask | kMod1Mask,
         kControlMask | kMod1Mask,
         "Delete"},
    };
    for (const Keys& k : kKeys) {
      SCOPED_TRACE(k.name);
      ASSERT_TRUE(keyMarker(v, app)) << "the marker key did not arrive";
      for (const std::string& m : k.send) ASSERT_TRUE(v.SendCtl(m));
      std::vector<std::string> seen;
      json main;
      while (seen.size() < k.seen.size()) {
        auto e = app.NextOf({"key"});
        ASSERT_TRUE(e) << "keys missing after " << seen.size();
        if (seen.size() == k.main) main = *e;
        seen.push_back(keyReport(*e));
      }
      EXPECT_EQ(k.seen, seen);
      const int state = main["state"].get<int>();
      EXPECT_NE(0, state & k.mask) << main.dump();
      EXPECT_EQ(k.all, state & k.all) << main.dump();
      if (k.keyName) {
        EXPECT_EQ(k.keyName, str(main, "name")) << main.dump();
      }
    }
  }

  // The clipboard both ways, text and a PNG, byte for byte: what the viewer
  // sends is pasted in the application and not sent back; what the
  // application copies reaches the viewer once.
  {
    struct Clip {
      const char* name;
      bool png;
      std::string fromViewer, fromApp;
    };
    const Clip kClips[] = {
        {"text", false, "uzaktan: çağrı 42", "yerel: şğü"},
        {"png", true, bigPng(1), bigPng(2)},
    };
    for (const Clip& c : kClips) {
      SCOPED_TRACE(c.name);
      json msg{{"t", "clip"}};
      if (c.png) {
        msg["image"] = "data:image/png;base64," + base64Encode(c.fromViewer);
      } else {
        msg["text"] = c.fromViewer;
      }
      ASSERT_TRUE(sendCtl(v, msg));
      EXPECT_TRUE(eventually(
          [&] { return (c.png ? app.PastePNG(2s) : app.PasteText(2s)) == c.fromViewer; }, 20s))
          << "not pasted";
      // The compositor takes a selection only from a client with a recent
      // input event, as after the Ctrl+C of a person.
      ASSERT_TRUE(keyMarker(v, app));
      ASSERT_TRUE(c.png ? app.CopyPNG(c.fromApp) : app.CopyText(c.fromApp));
      json clip = nextCtlJoined(v, "clip", 15s);
      ASSERT_FALSE(clip.is_null()) << "nothing copied reached the viewer";
      if (c.png) {
        EXPECT_TRUE(imageOf(clip) == c.fromApp)
            << "not the application's image (" << imageOf(clip).size() << " bytes)";
      } else {
        EXPECT_EQ(c.fromApp, str(clip, "text")) << clip.dump();
      }
    }
  }

  // A key and a button still held when the viewer ends the session are let
  // go; nothing of the session stays in the compositor.
  ASSERT_TRUE(keyMarker(v, app));
  ASSERT_TRUE(v.SendCtl(R"({"t":"kd","c":"ShiftRight"})"));
  ASSERT_TRUE(v.SendCtl(R"({"t":"md","b":2})"));
  auto held = app.NextOf({"key"});
  ASSERT_TRUE(held);
  EXPECT_EQ(pressOf("ShiftRight"), keyReport(*held));
  auto down = app.NextOf({"button"});
  ASSERT_TRUE(down);
  EXPECT_EQ(true, (*down)["press"]);
  const std::string path = host.sessionPath();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
  auto let = app.NextOf({"key"});
  ASSERT_TRUE(let) << "the held key was not released";
  EXPECT_EQ(releaseOf("ShiftRight"), keyReport(*let));
  auto up = app.NextOf({"button"});
  ASSERT_TRUE(up) << "the held button was not released";
  EXPECT_EQ(false, (*up)["press"]);
  EXPECT_EQ(3, (*up)["button"].get<int>());
  EXPECT_TRUE(eventually([&] { return !GnomeHost::inCompositor(path); }));
}

// A part of the desktop fails or changes mid-session: the session ends
// with a log line and the viewer is told, or the picture comes back from a
// new stream; either way the host goes on and is still reachable.
TEST(WaylandSession, ADesktopPartGoneOrChangedEndsOrRebuildsTheSessionTheHostStaysUp) {
  webrtc::ensureGstInit();
  enum class Fault {
    CompositorKilled,
    PipeWireKilled,
    PipeWireKilledAfterTurn,
    NodeDestroyed,
    MonitorTurned
  };
  enum class Then { Ends, Rebuilds };
  struct Case {
    const char* name;
    Fault fault;
    Then then;
    const char* logLine;
    int w = 0, h = 0;  // the picture after a rebuild
  };
  const Case kCases[] = {
      {"compositor killed", Fault::CompositorKilled, Then::Ends, "masaüstü oturumu kapandı"},
      {"PipeWire killed", Fault::PipeWireKilled, Then::Ends, "masaüstü oturumu kapandı"},
      // A close of the compositor's own a moment after a monitor change, as
      // when the local user stops the sharing then: final, not the change's.
      {"PipeWire killed right after a monitor turn", Fault::PipeWireKilledAfterTurn, Then::Ends,
       "masaüstü oturumu kapandı"},

      {"stream's node destroyed", Fault::NodeDestroyed, Then::Rebuilds, "ekran yakalama durdu",
       1920, 1080},
      // 1080 is no multiple of the encoder's 16-pixel blocks.
      {"monitor turned", Fault::MonitorTurned, Then::Rebuilds,
       "uzak masaüstü oturumu yeniden açıldı", 1080, 1920},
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
        case Fault::PipeWireKilledAfterTurn: {
          Result<void> turned = wayland::testing::turnMonitor("Meta-0", 1);
          ASSERT_TRUE(turned) << turned.error().message();
          // The turn's close reopened the session and the capture went on
          // in it: the next close has a stream to end.
          ASSERT_TRUE(eventually(
              [&] { return log.Contains("wayland: ekran yakalama yeni oturumda sürüyor"); }, 20s));
          desk.Kill(test::WaylandRig::Part::PipeWire);
          break;
        }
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
        // a key picture of the monitor's size, which a decoder of its own
        // decodes.
        ASSERT_TRUE(eventually([&] { return log.Contains(c.logLine); }, 20s)) << c.logLine;
        const size_t told = v.tv().WaitVideo(before, 1s).size();
        EXPECT_TRUE(decodesPictureOf(v, c.w, c.h, told, 30s))
            << "no picture of " << c.w << "x" << c.h << " after the stream ended";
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

// Remote input on a real headless GNOME compositor, driven through the
// dispatcher (input/input.h) as a session drives it, and received by a
// native Wayland application.
#include "platform/linux/wayland/injector_mutter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "input/input.h"
#include "input/keymap.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/testing/gtk_client.h"
#include "tests/support/wayland_rig.h"
#include "tests/support/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

#include "platform/linux/x11/keymap_x11.h"

namespace qel::wayland {
namespace {

using testing::GtkClient;

// GDK's modifier bits in a key or button report.
constexpr int kShiftMask = 1, kControlMask = 4, kMod1Mask = 8;

// The compositor with a session open, and the dispatcher over the injector.
struct Desk {
  explicit Desk(std::vector<test::WaylandRig::Size> monitors = {{1280, 720}})
      : rig(std::move(monitors)) {}

  // Connects, lists the screens and opens the session; an error's text.
  std::string Open() {
    auto d = MutterDesktop::Connect();
    if (!d) return d.error().message();
    desktop = *d;
    screens = desktop->Screens();
    if (screens.empty()) return "no screens";
    auto s = desktop->OpenSession();
    if (!s) return s.error().message();
    session = *s;
    input = std::make_unique<Input>(createInjector(desktop));
    // A fresh compositor has no pointer or keyboard on its seat until a
    // session sends something: without this the first key and click were
    // lost (the tests' WaitForKeyboard checks it worked).
    warmUpInput(*session);
    return "";
  }

  // Records the screen's monitor, so that the pointer moves within it.
  std::string Show(const Screen& screen) {
    auto connector = desktop->ConnectorFor(screen);
    if (!connector) return connector.error().message();
    auto stream = session->Record(*connector);
    return stream ? "" : stream.error().message();
  }

  void Send(InputEvent ev, const Screen& on) { input->Handle(ev, on); }

  // Brings the pointer into the application covering the screen's monitor.
  std::string PointInto(GtkClient& app, const Screen& screen) {
    if (std::string e = Show(screen); !e.empty()) return e;
    InputEvent move;
    move.t = "mm";
    move.x = move.y = 0.5;
    Send(move, screen);
    return app.NextOf({"enter", "motion"}) ? "" : "the pointer did not come into the window";
  }

  test::WaylandRig rig;
  std::shared_ptr<MutterDesktop> desktop;
  std::vector<Screen> screens;
  std::shared_ptr<MutterSession> session;
  std::unique_ptr<Input> input;
};

InputEvent pointer(const char* t, double x, double y, int b = 0) {
  InputEvent ev;
  ev.t = t;
  ev.x = x;
  ev.y = y;
  ev.b = b;
  return ev;
}

// A button event without a position: it acts where the pointer is.
InputEvent button(const char* t, int b = 0) {
  InputEvent ev;
  ev.t = t;
  ev.b = b;
  return ev;
}

InputEvent keyEvent(const char* t, const char* code) {
  InputEvent ev;
  ev.t = t;
  ev.c = code;
  return ev;
}

// The X-style hardware keycode GTK reports for a key position.
int hw(const char* name) {
  return static_cast<int>(evdevCode(*keyFromName(name))) + 8;
}

// The next key report, as "+38" for a press of keycode 38, "-38" for a release.
std::string nextKey(GtkClient& app, json* report = nullptr) {
  auto e = app.NextOf({"key"});
  if (!e) return "none";
  if (report) *report = *e;
  return ((*e)["press"] == true ? "+" : "-") + std::to_string((*e)["code"].get<int>());
}

std::string press(const char* name) {
  return "+" + std::to_string(hw(name));
}
std::string release(const char* name) {
  return "-" + std::to_string(hw(name));
}

// The evdev codes are the X server's keycodes minus 8 wherever X runs on
// evdev, as Xvfb does: every key position the X11 route finds by its XKB
// name must come out the same here.
TEST(EvdevCode, IsTheX11KeycodeMinus8ForEveryKey) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(nullptr, d);
  auto keymap = x11::Keymap::Load(d);
  ASSERT_TRUE(keymap) << keymap.error().message();
  for (size_t i = 0; i < kKeyCount; ++i) {
    const auto key = static_cast<KeyId>(i);
    SCOPED_TRACE(std::string(keyName(key)));
    auto code = keymap->Code(key);
    ASSERT_TRUE(code) << "Xvfb has no such key";
    EXPECT_EQ(static_cast<uint32_t>(*code) - 8, evdevCode(key));
  }
  XCloseDisplay(d);
}

TEST(MutterInjector, ClicksLandWhereTheViewerPointsOnEachMonitor) {
  Desk desk({{1280, 720}, {1024, 768}});
  QEL_REQUIRE_WAYLAND(desk.rig);
  // One application per monitor, both there before the session: a window
  // made full-screen on the second monitor later was seen to move there only
  // after its first reports, leaving the pointer.
  GtkClient apps[] = {GtkClient(0), GtkClient(1)};
  for (GtkClient& app : apps) ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_EQ("", desk.Open());
  ASSERT_EQ(2u, desk.screens.size());

  struct Case {
    double x, y;
    int button;     // the viewer's
    int gtkButton;  // what the application sees
  };
  static constexpr Case kCases[] = {
      {0.5, 0.5, 0, 1}, {0, 0, 0, 1}, {1, 1, 2, 3}, {0.25, 0.75, 1, 2}, {0.9, 0.1, 0, 1}};

  for (int monitor = 0; monitor < 2; ++monitor) {
    SCOPED_TRACE("monitor " + std::to_string(monitor));
    GtkClient& app = apps[monitor];
    const Point origin{app.ready()["mx"].get<int>(), app.ready()["my"].get<int>()};
    const Screen* screen = nullptr;
    for (const Screen& s : desk.screens)
      if (s.bounds.min == origin) screen = &s;
    ASSERT_NE(nullptr, screen) << "no screen at the monitor's origin";
    // A window just mapped may not take a click yet: the pointer goes in
    // first, and the window reports it.
    ASSERT_EQ("", desk.PointInto(app, *screen));

    for (const Case& c : kCases) {
      SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
      desk.Send(pointer("md", c.x, c.y, c.button), *screen);
      desk.Send(pointer("mu", c.x, c.y, c.button), *screen);
      const Point want = mapPointer(c.x, c.y, screen->bounds);
      for (bool pressed : {true, false}) {
        auto e = app.NextOf({"button"});
        ASSERT_TRUE(e) << "no button event";
        EXPECT_EQ(pressed, (*e)["press"] == true);
        EXPECT_EQ(c.gtkButton, (*e)["button"].get<int>());
        EXPECT_EQ(want.x - origin.x, static_cast<int>((*e)["x"].get<double>()));
        EXPECT_EQ(want.y - origin.y, static_cast<int>((*e)["y"].get<double>()));
      }
    }
  }
}

TEST(MutterInjector, WheelScrollsInStepsOfTheViewersPixels) {
  Desk desk;
  QEL_REQUIRE_WAYLAND(desk.rig);
  GtkClient app(0);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_EQ("", desk.Open());
  // Then without positions: the wheel and the marker click act where the
  // pointer is.
  const Screen& screen = desk.screens[0];
  ASSERT_EQ("", desk.PointInto(app, screen));

  struct Case {
    double dx, dy;
    std::vector<std::string> steps;  // discrete steps the application sees
  };
  const Case kCases[] = {
      {0, 120, {"down", "down"}},  // 20 carried over
      {0, 30, {"down"}},           // 20 + 30
      {0, -50, {"up"}},            // the other way starts afresh
      {0, 10, {}},
      {100, 0, {"right", "right"}},
      {-75, 0, {"left"}},
      {0, 1e9, std::vector<std::string>(kMaxWheelSteps, "down")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    InputEvent wheel;
    wheel.t = "wh";
    wheel.dx = c.dx;
    wheel.dy = c.dy;
    desk.Send(wheel, screen);
    // A click after the wheel marks the end of what the wheel caused.
    desk.Send(button("md"), screen);
    desk.Send(button("mu"), screen);
    std::vector<std::string> seen;
    for (;;) {
      auto e = app.NextOf({"scroll", "button"});
      ASSERT_TRUE(e) << "the marker click did not arrive";
      if (str(*e, "ev") == "button") break;
      if (str(*e, "dir") != "smooth") seen.push_back(str(*e, "dir"));
    }
    ASSERT_TRUE(app.NextOf({"button"}));  // the release
    EXPECT_EQ(c.steps, seen);
  }
}

TEST(MutterInjector, KeysCombinationsAndReleaseAll) {
  Desk desk;
  QEL_REQUIRE_WAYLAND(desk.rig);
  GtkClient app(0);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_EQ("", desk.Open());
  ASSERT_TRUE(app.WaitForKeyboard());
  const Screen& screen = desk.screens[0];
  ASSERT_EQ("", desk.PointInto(app, screen));
  // The warm-up's Shift may still be on its way: a tap of F20 marks the
  // point after which every key report is the test's own.
  desk.Send(keyEvent("kd", "F20"), screen);
  desk.Send(keyEvent("ku", "F20"), screen);
  for (std::string k; k != release("F20");) {
    k = nextKey(app);
    ASSERT_NE("none", k) << "the marker key did not arrive";
  }

  {
    SCOPED_TRACE("Shift+A");
    desk.Send(keyEvent("kd", "ShiftLeft"), screen);
    desk.Send(keyEvent("kd", "KeyA"), screen);
    desk.Send(keyEvent("ku", "KeyA"), screen);
    desk.Send(keyEvent("ku", "ShiftLeft"), screen);
    json a;
    EXPECT_EQ(press("ShiftLeft"), nextKey(app));
    EXPECT_EQ(press("KeyA"), nextKey(app, &a));
    EXPECT_EQ("A", str(a, "name"));
    EXPECT_TRUE(a["state"].get<int>() & kShiftMask);
    EXPECT_EQ(release("KeyA"), nextKey(app));
    EXPECT_EQ(release("ShiftLeft"), nextKey(app));
  }
  {
    // The right Alt is held while Q goes down: the layout decides what it
    // means (AltGr on most European layouts, Alt on the compositor's default
    // US layout), the position is what is injected.
    SCOPED_TRACE("AltGr+Q");
    desk.Send(keyEvent("kd", "AltRight"), screen);
    desk.Send(keyEvent("kd", "KeyQ"), screen);
    desk.Send(keyEvent("ku", "KeyQ"), screen);
    desk.Send(keyEvent("ku", "AltRight"), screen);
    json q;
    EXPECT_EQ(press("AltRight"), nextKey(app));
    EXPECT_EQ(press("KeyQ"), nextKey(app, &q));
    EXPECT_NE(0, q["state"].get<int>() & (kMod1Mask | 128)) << "AltRight not held: " << q.dump();
    EXPECT_EQ(release("KeyQ"), nextKey(app));
    EXPECT_EQ(release("AltRight"), nextKey(app));
  }
  {
    SCOPED_TRACE("Ctrl+Alt+Del");
    InputEvent combo;
    combo.t = "combo";
    combo.keys = {"ControlLeft", "AltLeft", "Delete"};
    desk.Send(combo, screen);
    json del;
    EXPECT_EQ(press("ControlLeft"), nextKey(app));
    EXPECT_EQ(press("AltLeft"), nextKey(app));
    EXPECT_EQ(press("Delete"), nextKey(app, &del));
    EXPECT_EQ(kControlMask | kMod1Mask, del["state"].get<int>() & (kControlMask | kMod1Mask));
    EXPECT_EQ(release("Delete"), nextKey(app));
    EXPECT_EQ(release("AltLeft"), nextKey(app));
    EXPECT_EQ(release("ControlLeft"), nextKey(app));
  }
  {
    SCOPED_TRACE("release all");
    desk.Send(keyEvent("kd", "ShiftRight"), screen);
    desk.Send(button("md", 2), screen);
    EXPECT_EQ(press("ShiftRight"), nextKey(app));
    auto down = app.NextOf({"button"});
    ASSERT_TRUE(down);
    EXPECT_EQ(true, (*down)["press"]);
    desk.input->ReleaseAll();
    EXPECT_EQ(release("ShiftRight"), nextKey(app));
    auto up = app.NextOf({"button"});
    ASSERT_TRUE(up);
    EXPECT_EQ(false, (*up)["press"]);
    EXPECT_EQ(3, (*up)["button"].get<int>());
  }
}

TEST(MutterInjector, WithoutASessionNothingIsAvailable) {
  Desk desk;
  QEL_REQUIRE_WAYLAND(desk.rig);
  ASSERT_EQ("", desk.Open());
  EXPECT_TRUE(desk.input->Available());
  desk.session->Stop();
  EXPECT_FALSE(desk.input->Available());
  desk.Send(keyEvent("kd", "KeyA"), desk.screens[0]);  // does nothing, and does not crash
  desk.input->ReleaseAll();
}

}  // namespace
}  // namespace qel::wayland

// gtest before Xlib: Xlib's macros (None, Bool) break gtest's headers.
#include <gtest/gtest.h>

#include "platform/linux/x11/injector_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "input/input.h"
#include "platform/linux/x11/keymap_x11.h"
#include "tests/support/xvfb.h"

namespace qel {
namespace {

// The test's own connection, with a full-screen window that has the focus
// and collects the key and button events injected into it, as an
// application would receive them.
class Target {
 public:
  // The other methods use d_ unchecked, so a test has to check display() for null before it calls
  // them.
  Target() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    Window root = DefaultRootWindow(d_);
    XWindowAttributes ra;
    XGetWindowAttributes(d_, root, &ra);
    XSetWindowAttributes a{};
    // Keeps a window manager from moving, resizing or decorating the window, so it covers the root
    // from its origin.
    a.override_redirect = True;
    // StructureNotifyMask is there only for the MapNotify awaited below; the other masks select
    // what nextInput() reports.
    a.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    win_ = XCreateWindow(d_, root, 0, 0, static_cast<unsigned>(ra.width),
                         static_cast<unsigned>(ra.height), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(d_, win_);
    // Focusing a window that is not yet viewable is a BadMatch error, so wait until it is mapped.
    // The loop also ends when no event comes for a second.
    for (auto e = next(); e && e->type != MapNotify;) e = next();
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    // The injector sends on another connection, and the server keeps no order between connections.
    // The round trip makes sure the focus is set before anything is injected.
    XSync(d_, False);
  }
  ~Target() {
    if (d_) XCloseDisplay(d_);
  }
  Display* display() const { return d_; }

  // The next key or button event, as "press 38", "release 5", ...; empty
  // when none came within a second.
  std::string nextInput() {
    // Events of other types, such as the window's structure changes, are skipped, and each one
    // skipped starts a new one-second wait.
    for (;;) {
      auto e = next();
      if (!e) return "";
      switch (e->type) {
        case KeyPress:
          return "key press " + std::to_string(e->xkey.keycode);
        case KeyRelease:
          return "key release " + std::to_string(e->xkey.keycode);
        case ButtonPress:
          return "button press " + std::to_string(e->xbutton.button);
        case ButtonRelease:
          return "button release " + std::to_string(e->xbutton.button);
        default:
          break;
      }
    }
  }

  // Asked of the server in a round trip, because the window does not select motion events and
  // nextInput() would never show a move.
  Point pointer() const {
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  unsigned buttonMask() const {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &mask);
    // The mask also carries modifiers such as Shift and the locks; without this filter, comparing
    // it with a single button would fail while one of them is on.
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  bool keyDown(KeyCode code) const {
    char keys[32];
    XQueryKeymap(d_, keys);
    // The server returns one bit per keycode, 32 bytes for 256 codes. Keycode 38 is bit 6 of byte
    // 4 (38 / 8 = 4, 38 % 8 = 6).
    return keys[code / 8] & (1 << (code % 8));
  }

 private:
  std::optional<XEvent> next() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // XPending comes before poll because events Xlib has already read into its queue no longer
    // make the socket readable. It is asked again after each wake-up, since what arrived need not
    // be a whole event.
    while (!XPending(d_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    XEvent e;
    XNextEvent(d_, &e);
    return e;
  }

  Display* d_;
  Window win_ = 0;
};

TEST(X11Keymap, EveryKeyHasItsOwnEvdevKeycode) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto map = x11::Keymap::Load(d);
  // The map holds plain keycodes, so it can be used after the connection is closed.
  XCloseDisplay(d);
  ASSERT_TRUE(map) << map.error().msg;

  std::set<KeyCode> seen;
  for (size_t i = 0; i < kKeyCount; ++i) {
    auto k = static_cast<KeyId>(i);
    auto code = map->Code(k);
    ASSERT_TRUE(code) << keyName(k) << " (" << x11::xkbKeyName(k) << ")";
    // insert() reports false for a keycode already in the set, which means two KeyIds were
    // resolved to the same physical key.
    EXPECT_TRUE(seen.insert(*code).second) << keyName(k) << " shares keycode " << int(*code);
  }
  // The server's keycodes are the kernel's key codes + 8.
  struct Case {
    const char* name;
    int evdev;
  } const kCases[] = {
      {"Escape", 1},        {"KeyA", 30},         {"ShiftLeft", 42},     {"Enter", 28},
      {"Backquote", 41},    {"Backslash", 43},    {"IntlBackslash", 86}, {"Numpad0", 82},
      {"NumpadComma", 121}, {"ArrowUp", 103},     {"PrintScreen", 99},   {"F13", 183},
      {"MetaLeft", 125},    {"ContextMenu", 127}, {"Lang1", 122},        {"IntlYen", 124},
  };
  for (const auto& c : kCases) {
    // The optional itself is compared, so a key without a keycode fails the check. KeyA is 30 + 8
    // = 38 and Escape 1 + 8 = 9, the numbers the key tests below expect.
    EXPECT_EQ(map->Code(*keyFromName(c.name)), c.evdev + 8) << c.name;
  }
}

TEST(X11Injector, PointerLandsOnTheSecondMonitor) {
  test::Xvfb x(3840, 1080);
  QEL_REQUIRE_XVFB(x);
  Target target;
  ASSERT_NE(target.display(), nullptr);
  auto inj = x11::createInjector();
  ASSERT_TRUE(inj) << inj.error().msg;
  Input input(std::move(*inj));
  // The right half of a single 3840-pixel X screen stands in for the second monitor, so a position
  // that ignores the monitor's origin lands in the left half.
  const Screen right = makeScreen(1, Rect{{1920, 0}, {3840, 1080}});

  // Positions are fractions of the monitor: 0.5 is 1920 + 0.5 * 1920 = 2880. For 1 the sum is
  // 3840, one past the edge, so the last pixel 3839 is expected; -1 has to stop at the monitor's
  // left edge, 1920, and not run onto the first one.
  struct Case {
    const char* event;
    Point want;
  } const kCases[] = {
      {R"({"t":"mm","x":0.5,"y":0.5})", {2880, 540}},
      {R"({"t":"mm","x":1,"y":1})", {3839, 1079}},
      {R"({"t":"mm","x":-1,"y":0})", {1920, 0}},
  };
  for (const auto& c : kCases) {
    input.Handle(decodeInputEvent(json::parse(c.event)).value(), right);
    EXPECT_EQ(target.pointer(), c.want) << c.event;
  }
}

TEST(X11Injector, KeysReachTheFocusedWindow) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  Target target;
  ASSERT_NE(target.display(), nullptr);
  auto inj = x11::createInjector();
  ASSERT_TRUE(inj) << inj.error().msg;
  // The injector is driven directly here, without the dispatcher; inj keeps ownership and must
  // outlive the reference.
  Injector& k = **inj;

  ASSERT_TRUE(k.Key(KeyId::KeyA, true));
  EXPECT_TRUE(target.keyDown(38));
  EXPECT_EQ(target.nextInput(), "key press 38");
  ASSERT_TRUE(k.Key(KeyId::KeyA, false));
  EXPECT_FALSE(target.keyDown(38));
  EXPECT_EQ(target.nextInput(), "key release 38");
  ASSERT_TRUE(k.Key(KeyId::Escape, true));
  EXPECT_EQ(target.nextInput(), "key press 9");
  ASSERT_TRUE(k.Key(KeyId::Escape, false));
}

TEST(X11Injector, ButtonsAndWheelAreXButtons) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  Target target;
  ASSERT_NE(target.display(), nullptr);
  auto inj = x11::createInjector();
  ASSERT_TRUE(inj) << inj.error().msg;
  Injector& m = **inj;
  // Button events go to the window under the pointer, not to the one with the focus.
  m.MouseMove(100, 100);

  // The viewer counts buttons from 0 as left, middle, right, while X has 1, 2, 3 in that order; so
  // 2 becomes 3 here and 1 becomes 2 below.
  m.MouseButton(2, true);
  EXPECT_EQ(target.buttonMask(), unsigned(Button3Mask));
  EXPECT_EQ(target.nextInput(), "button press 3");
  m.MouseButton(2, false);
  EXPECT_EQ(target.buttonMask(), 0u);
  EXPECT_EQ(target.nextInput(), "button release 3");

  m.MouseButton(3, true);  // the viewer's back button: ignored
  m.MouseButton(-1, true);
  m.MouseButton(1, true);
  m.MouseButton(1, false);
  // That buttons 3 and -1 were ignored shows by order: the next event is already the press of the
  // middle button.
  EXPECT_EQ(target.nextInput(), "button press 2");
  EXPECT_EQ(target.nextInput(), "button release 2");

  // Positive dy scrolls down (5), negative up (4); dx right (7), left (6).
  // 120 pixels are two clicks, and the 20 left over are dropped when the
  // direction changes.
  m.Wheel(0, 120);
  // 120 is 2 * 50 + 20. Were the 20 kept, -50 would only come to -30 and give no click, so the
  // single click up proves the remainder was dropped.
  m.Wheel(0, -50);
  m.Wheel(-60, 0);
  // The -60 before left 10 over to the left, dropped by this turn to the right. 40 gives nothing
  // yet, and the next 10 completes 50 for one click.
  m.Wheel(40, 0);  // less than a click: carried
  m.Wheel(10, 0);
  std::vector<std::string> got;
  // Five clicks make ten events, a press and a release each. A missing one adds an empty string
  // after a second, so the comparison fails and the test does not hang.
  for (int i = 0; i < 10; ++i) got.push_back(target.nextInput());
  EXPECT_EQ(got, (std::vector<std::string>{"button press 5", "button release 5", "button press 5",
                                           "button release 5", "button press 4", "button release 4",
                                           "button press 6", "button release 6", "button press 7",
                                           "button release 7"}));
}

TEST(X11Injector, HeldKeysAndButtonsAreReleasedThroughTheDispatcher) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  Target target;
  ASSERT_NE(target.display(), nullptr);
  auto inj = x11::createInjector();
  ASSERT_TRUE(inj) << inj.error().msg;
  Input input(std::move(*inj));
  const Screen s = makeScreen(0, Rect{{0, 0}, {1920, 1080}});
  for (const char* e : {R"({"t":"kd","c":"ShiftLeft"})", R"({"t":"md","b":0,"x":0.1,"y":0.1})"})
    input.Handle(decodeInputEvent(json::parse(e)).value(), s);
  // ShiftLeft is 42 + 8 = 50. Both states are checked while held, or the checks after the release
  // would pass even if nothing had been pressed.
  EXPECT_TRUE(target.keyDown(50));
  EXPECT_EQ(target.buttonMask(), unsigned(Button1Mask));

  // The call names no key or button, so the dispatcher has to remember what the events above left
  // down.
  input.ReleaseAll();
  EXPECT_FALSE(target.keyDown(50));
  EXPECT_EQ(target.buttonMask(), 0u);
}

// The desktop's X server going away must not end the host: the injector
// reports itself unavailable and the dispatcher ignores input from then on.
TEST(X11Injector, LostServerMakesInjectionUnavailable) {
  // Held by pointer so that the server can be ended in the middle of the test.
  auto x = std::make_unique<test::Xvfb>(320, 240);
  QEL_REQUIRE_XVFB(*x);
  auto inj = x11::createInjector();
  ASSERT_TRUE(inj) << inj.error().msg;
  Injector& i = **inj;
  EXPECT_TRUE(i.Available());
  x.reset();
  // Xlib's default handler for a lost connection exits the process, so getting past these calls is
  // itself part of the test.
  i.MouseMove(10, 10);
  (void)i.Key(KeyId::KeyA, true);
  i.MouseButton(0, true);
  i.Wheel(0, 500);
  EXPECT_FALSE(i.Available());
}

TEST(X11Injector, MissingDisplayIsAnError) {
  auto inj = x11::createInjector(":2999");
  ASSERT_FALSE(inj);
  // The error has to name the display that was asked for.
  EXPECT_NE(inj.error().msg.find(":2999"), std::string::npos);
}

}  // namespace
}  // namespace qel

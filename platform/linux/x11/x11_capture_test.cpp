// gtest before Xlib: Xlib's macros (None, Bool) break gtest's headers.
#include <gtest/gtest.h>

#include "platform/linux/x11/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <future>

#include "platform/linux/x11/x11_screens.h"
#include "tests/support/xvfb.h"
#include "video/screen.h"
#include "video/yuv.h"

namespace qel {
namespace {

// The test's own connection to draw with.
class Painter {
 public:
  Painter() : d_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // Fills a root-window rectangle with an RGB colour.
  void fill(int x, int y, int w, int h, uint32_t rgb) {
    fillOn(DefaultRootWindow(d_), x, y, w, h, rgb);
  }

  // Maps a child window of the root and fills it: what applications do.
  void window(int x, int y, int w, int h, uint32_t rgb) {
    Window win = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, 0, 0);
    XSetWindowAttributes a;
    a.override_redirect = True;
    XChangeWindowAttributes(d_, win, CWOverrideRedirect, &a);
    XMapWindow(d_, win);
    XSync(d_, False);
    fillOn(win, 0, 0, w, h, rgb);
  }

 private:
  void fillOn(Drawable dr, int x, int y, int w, int h, uint32_t rgb) {
    GC gc = XCreateGC(d_, dr, 0, nullptr);
    XSetForeground(d_, gc, rgb);  // TrueColor 24-bit: the pixel is 0xRRGGBB
    XFillRectangle(d_, dr, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
    XSync(d_, False);
  }

  Display* d_;
};

// R, G, B of pixel (x, y) of a frame, whatever its byte order.
uint32_t rgbAt(const ImageView& v, int x, int y) {
  const uint8_t* p = v.row(y) + 4 * x;
  bool rgba = v.order == ChannelOrder::RGBA;
  uint32_t r = p[rgba ? 0 : 2], g = p[1], b = p[rgba ? 2 : 0];
  return r << 16 | g << 8 | b;
}

TEST(X11Screens, OneDisplay) {
  test::Xvfb x(640, 480);
  QEL_REQUIRE_XVFB(x);
  std::vector<Screen> s = x11::listScreens();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], makeScreen(0, {{0, 0}, {640, 480}}));
  EXPECT_EQ(s[0].id, "screen:0");
  EXPECT_EQ(s[0].name, "Ekran 1");
  EXPECT_TRUE(s[0].primary);
}

TEST(X11Screens, PrimaryMonitorComesFirst) {
  test::Xvfb x(1280, 480);
  QEL_REQUIRE_XVFB(x);
  // The primary is the right-hand monitor; X root coordinates never go
  // negative, so "left of the primary" means the primary's x is above 0.
  ASSERT_EQ(x.run("xrandr --setmonitor '*A' 640/100x480/100+640+0 screen"), 0);
  ASSERT_EQ(x.run("xrandr --setmonitor B 640/100x400/100+0+80 none"), 0);
  std::vector<Screen> s = x11::listScreens();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], makeScreen(0, {{640, 0}, {1280, 480}}));
  EXPECT_EQ(s[1], makeScreen(1, {{0, 80}, {640, 480}}));
  EXPECT_EQ(s[1].name, "Ekran 2");
  EXPECT_FALSE(s[1].primary);
}

TEST(X11Screens, NoServerGivesNoScreensAndNoCapturer) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":4095", 1);
  EXPECT_TRUE(x11::listScreens().empty());
  EXPECT_FALSE(x11::createCapturer(makeScreen(0, {{0, 0}, {64, 64}})).has_value());
  if (old)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

struct Mode {
  const char* name;
  x11::CaptureOptions opts;
};
const Mode kModes[] = {
    {"shm+damage", {true, true}},
    {"shm", {true, false}},
    {"getimage", {false, false}},
    {"getimage+damage", {false, true}},
};

TEST(X11Capture, DeliversTheScreensPixels) {
  test::Xvfb x(1280, 480);
  QEL_REQUIRE_XVFB(x);
  ASSERT_EQ(x.run("xrandr --setmonitor A 640/100x480/100+0+0 screen"), 0);
  ASSERT_EQ(x.run("xrandr --setmonitor B 640/100x480/100+640+0 none"), 0);
  Painter paint;
  ASSERT_TRUE(paint.ok());
  paint.fill(0, 0, 640, 480, 0x0000ff);
  paint.fill(640, 0, 640, 480, 0xff0000);
  paint.fill(640 + 100, 50, 10, 20, 0x00ff00);
  paint.fill(1279, 479, 1, 1, 0x123456);

  std::vector<Screen> screens = x11::listScreens();
  ASSERT_EQ(screens.size(), 2u);
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    auto cap = x11::createCapturer(screens[1], m.opts);
    ASSERT_TRUE(cap.has_value()) << cap.error().message();
    Result<Frame> f = (*cap)->Next(std::chrono::milliseconds(33));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(f->image.has_value());
    EXPECT_TRUE(f->changed);
    const ImageView& v = *f->image;
    ASSERT_EQ(v.width, 640);
    ASSERT_EQ(v.height, 480);
    EXPECT_EQ(rgbAt(v, 0, 0), 0xff0000u);
    EXPECT_EQ(rgbAt(v, 100, 50), 0x00ff00u);
    EXPECT_EQ(rgbAt(v, 109, 69), 0x00ff00u);
    EXPECT_EQ(rgbAt(v, 110, 70), 0xff0000u);
    EXPECT_EQ(rgbAt(v, 639, 479), 0x123456u);

    // The converter reads X11's byte order directly: red gives Y 82, Cr 240.
    auto pic = rgbaToI420(v, nullptr);
    EXPECT_EQ(pic->y()[0], 82);
    EXPECT_EQ(pic->v()[0], 240);
    (*cap)->Close();
  }
}

TEST(X11Capture, DamageReportsOnlyChangesOnItsScreen) {
  test::Xvfb x(1280, 480);
  QEL_REQUIRE_XVFB(x);
  Painter paint;
  ASSERT_TRUE(paint.ok());
  paint.fill(0, 0, 1280, 480, 0x000000);
  Screen right = makeScreen(1, {{640, 0}, {1280, 480}});

  for (const Mode& m : kModes) {
    if (!m.opts.damage) continue;
    SCOPED_TRACE(m.name);
    auto cap = x11::createCapturer(right, m.opts);
    ASSERT_TRUE(cap.has_value()) << cap.error().message();
    auto next = [&] { return (*cap)->Next(std::chrono::milliseconds(33)); };
    ASSERT_TRUE(next()->changed);

    Result<Frame> idle = next();
    ASSERT_TRUE(idle.has_value());
    EXPECT_FALSE(idle->changed);
    ASSERT_TRUE(idle->image.has_value());  // the previous image, still valid
    EXPECT_EQ(rgbAt(*idle->image, 5, 5), 0u);

    paint.fill(10, 10, 100, 100, 0xffffff);  // the other monitor
    EXPECT_FALSE(next()->changed);

    paint.window(700, 20, 50, 40, 0x00ff00);  // an application window here
    Result<Frame> f = next();
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->changed);
    EXPECT_EQ(rgbAt(*f->image, 60 + 10, 20 + 10), 0x00ff00u);
    EXPECT_FALSE(next()->changed);
    paint.fill(640, 0, 640, 480, 0x000000);  // clean up for the next mode
  }
}

TEST(X11Capture, DamageWaitEndsWhenTheScreenChanges) {
  test::Xvfb x(640, 480);
  QEL_REQUIRE_XVFB(x);
  Painter paint;
  ASSERT_TRUE(paint.ok());
  paint.fill(0, 0, 640, 480, 0x000000);
  auto cap = x11::createCapturer(makeScreen(0, {{0, 0}, {640, 480}}), {true, true});
  ASSERT_TRUE(cap.has_value()) << cap.error().message();
  ASSERT_TRUE((*cap)->Next(std::chrono::milliseconds(33))->changed);

  // A wait far longer than the test's patience: only the change can end it.
  auto waiting =
      std::async(std::launch::async, [&] { return (*cap)->Next(std::chrono::seconds(60)); });
  // Nothing changed yet: the capturer is still waiting, not polling.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  paint.fill(20, 30, 10, 10, 0xffffff);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Result<Frame> f = waiting.get();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->changed);
  EXPECT_EQ(rgbAt(*f->image, 25, 35), 0xffffffu);
}

TEST(X11Capture, FailedGrabIsAnErrorWithoutImage) {
  test::Xvfb x(640, 480);
  QEL_REQUIRE_XVFB(x);
  // A screen that lies outside the root window, as after a monitor was
  // unplugged: the server refuses the grab.
  Screen gone = makeScreen(1, {{640, 0}, {1280, 480}});
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    auto cap = x11::createCapturer(gone, m.opts);
    ASSERT_TRUE(cap.has_value()) << cap.error().message();
    for (int i = 0; i < 2; ++i) {
      Result<Frame> f = (*cap)->Next(std::chrono::milliseconds(33));
      ASSERT_FALSE(f.has_value());
      EXPECT_NE(f.error().message().find("ekran görüntüsü alınamadı"), std::string::npos);
    }
  }
  EXPECT_FALSE(x11::createCapturer(makeScreen(0, {{0, 0}, {0, 0}})).has_value());
}

TEST(X11Capture, LostServerIsAnErrorNotAnExit) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    auto x = std::make_unique<test::Xvfb>(320, 240);
    QEL_REQUIRE_XVFB(*x);
    auto cap = x11::createCapturer(makeScreen(0, {{0, 0}, {320, 240}}), m.opts);
    ASSERT_TRUE(cap.has_value()) << cap.error().message();
    ASSERT_TRUE((*cap)->Next(std::chrono::milliseconds(33)).has_value());
    x.reset();  // the server goes away
    for (int i = 0; i < 2; ++i)
      EXPECT_FALSE((*cap)->Next(std::chrono::milliseconds(33)).has_value());
    (*cap)->Close();
  }
}

}  // namespace
}  // namespace qel

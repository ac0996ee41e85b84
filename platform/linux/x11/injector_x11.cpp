#include "platform/linux/x11/injector_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <string>

#include "input/keymap.h"
#include "platform/linux/x11/keymap_x11.h"
#include "platform/linux/x11/x11_error_trap.h"

namespace qel {
namespace x11 {
namespace {

// Whole clicks in acc (the viewer's pixels), leaving the remainder in it. A
// change of direction starts afresh, so that an old remainder never eats
// the first clicks of the other way.
int takeClicks(double& acc, double delta) {
  if (!std::isfinite(delta) || delta == 0) return 0;
  if ((acc < 0) != (delta < 0)) acc = 0;
  acc += delta;
  double whole = std::trunc(acc / kWheelPixelsPerClick);
  acc -= whole * kWheelPixelsPerClick;
  if (whole > kMaxWheelClicks) return kMaxWheelClicks;
  if (whole < -kMaxWheelClicks) return -kMaxWheelClicks;
  return static_cast<int>(whole);
}

class X11Injector : public Injector {
 public:
  X11Injector(Display* d, Keymap keys) : d_(d), keys_(keys) {}
  ~X11Injector() override {
    untrapErrors(d_);
    XCloseDisplay(d_);
  }

  bool Available() override { return !connectionLost(d_); }

  bool Key(KeyId key, bool down) override {
    auto code = keys_.Code(key);
    if (!code) return false;  // this server's keyboard has no such key
    if (!Available()) return true;
    XTestFakeKeyEvent(d_, *code, down ? True : False, CurrentTime);
    settle();
    return true;
  }

  void MouseButton(int button, bool down) override {
    // The viewer's 0, 1, 2 are X's left, middle and right; the others (back,
    // forward) have no agreed X numbers and are ignored.
    if (button < 0 || button > 2 || !Available()) return;
    XTestFakeButtonEvent(d_, static_cast<unsigned>(button + 1), down ? True : False, CurrentTime);
    settle();
  }

  void MouseMove(int x, int y) override {
    if (!Available()) return;
    XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
    settle();
  }

  void Wheel(double dx, double dy) override {
    if (!Available()) return;
    // X wheels are buttons: 4 up, 5 down, 6 left, 7 right. A positive delta
    // from the viewer scrolls down or right.
    int v = takeClicks(accY_, dy), h = takeClicks(accX_, dx);
    clicks(v > 0 ? 5 : 4, std::abs(v));
    clicks(h > 0 ? 7 : 6, std::abs(h));
    settle();
  }

 private:
  void clicks(unsigned button, int n) {
    for (int i = 0; i < n; ++i) {
      XTestFakeButtonEvent(d_, button, True, CurrentTime);
      XTestFakeButtonEvent(d_, button, False, CurrentTime);
    }
  }

  // Waits until the server has carried out the requests, so that events
  // take effect in order and before the dispatcher moves on. An error (a
  // request refused) is dropped: a lost event is not worth a report.
  void settle() { (void)takeError(d_); }

  Display* const d_;
  const Keymap keys_;
  double accX_ = 0, accY_ = 0;  // wheel remainders, in the viewer's pixels
};

}  // namespace

Result<std::unique_ptr<Injector>> createInjector(const char* display) {
  Display* d = XOpenDisplay(display);
  if (!d) {
    std::string name = display ? display : "$DISPLAY";
    return std::unexpected(Error("X ekranı açılamadı (" + name + ")"));
  }
  trapErrors(d);
  auto close = [d] {
    untrapErrors(d);
    XCloseDisplay(d);
  };
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    close();
    return std::unexpected(Error("X sunucusunda XTest yok"));
  }
  auto keys = Keymap::Load(d);
  if (!keys) {
    close();
    return std::unexpected(keys.error());
  }
  // Injection goes on even while another client grabs the server.
  XTestGrabControl(d, True);
  return std::make_unique<X11Injector>(d, *keys);
}

}  // namespace x11
}  // namespace qel

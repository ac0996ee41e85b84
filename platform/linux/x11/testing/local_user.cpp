/*
 * Drives and observes a private X server from two separate connections. LocalUser finds the
 * server's keyboard and mouse by name, opens them, and fakes input on those devices or through the
 * general XTest path, syncing so the server has processed the request before the call returns.
 * TestClient covers the root with a focused window and turns the events it receives into strings.
 * Both waits alternate between inspecting state and sleeping on the connection's socket against a
 * steady-clock deadline.
 */
#include "platform/linux/x11/testing/local_user.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace qel::x11::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

XDevice* dev(void* p) {
  return static_cast<XDevice*>(p);
}

// Waits until the connection has something to read or the deadline passes.
bool waitReadable(Display* d, steady_clock::time_point deadline, milliseconds most) {
  // Truncates to whole milliseconds, so with 0.6 ms left this is 0 and the wait counts as expired.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(std::min(left, most).count()));
  // True only means the deadline had not passed on entry: poll may have timed out after `most`, so
  // callers must look again.
  return true;
}

}  // namespace

LocalUser::LocalUser() : d_(XOpenDisplay(nullptr)) {
  if (!d_) return;
  int n = 0;
  XDeviceInfo* list = XListInputDevices(d_, &n);
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(list[i].name, "Xvfb keyboard") == 0) {
      keyboardId_ = static_cast<int>(list[i].id);
      keyboard_ = XOpenDevice(d_, list[i].id);
    } else if (std::strcmp(list[i].name, "Xvfb mouse") == 0) {
      mouseId_ = static_cast<int>(list[i].id);
      mouse_ = XOpenDevice(d_, list[i].id);
    }
  }
  if (list) XFreeDeviceList(list);
  int major = 2, minor = 0;
  ok_ = keyboard_ && mouse_ && XIQueryVersion(d_, &major, &minor) == Success;
  // Hierarchy changes wake WaitKeyboardAttached.
  unsigned char m[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(m, XI_HierarchyChanged);
  // Hierarchy events can only be selected for XIAllDevices; naming a single device is a protocol
  // error.
  XIEventMask em{XIAllDevices, sizeof m, m};
  XISelectEvents(d_, DefaultRootWindow(d_), &em, 1);
  XSync(d_, False);
}

LocalUser::~LocalUser() {
  if (!d_) return;
  // Devices are closed first because XCloseDevice still needs the open connection.
  if (keyboard_) XCloseDevice(d_, dev(keyboard_));
  if (mouse_) XCloseDevice(d_, dev(mouse_));
  XCloseDisplay(d_);
}

void LocalUser::KeyDown(unsigned keycode, bool down) {
  XTestFakeDeviceKeyEvent(d_, dev(keyboard_), keycode, down ? True : False, nullptr, 0,
                          CurrentTime);
  XSync(d_, False);
}

void LocalUser::Key(unsigned keycode) {
  KeyDown(keycode, true);
  KeyDown(keycode, false);
}

void LocalUser::Click(unsigned button) {
  XTestFakeDeviceButtonEvent(d_, dev(mouse_), button, True, nullptr, 0, CurrentTime);
  XTestFakeDeviceButtonEvent(d_, dev(mouse_), button, False, nullptr, 0, CurrentTime);
  XSync(d_, False);
}

void LocalUser::Move(int dx, int dy) {
  // With the relative flag True these are offsets starting at axis 0: {5, -3} moves 5 right and 3
  // up.
  int axes[2] = {dx, dy};
  XTestFakeDeviceMotionEvent(d_, dev(mouse_), True, 0, axes, 2, CurrentTime);
  XSync(d_, False);
}

void LocalUser::InjectKey(unsigned keycode) {
  XTestFakeKeyEvent(d_, keycode, True, CurrentTime);
  XTestFakeKeyEvent(d_, keycode, False, CurrentTime);
  XSync(d_, False);
}

bool LocalUser::WaitKeyboardAttached(bool attached, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, keyboardId_, &n);
    // A grabbed, floating keyboard reports XIFloatingSlave instead. A query that returns no device
    // also counts as not attached.
    bool now = n == 1 && info[0].use == XISlaveKeyboard;
    if (info) XIFreeDeviceInfo(info);
    if (now == attached) return true;
    // A grab that floats the device may not announce it: look again at
    // least every 20 ms.
    if (!waitReadable(d_, deadline, milliseconds(20))) return false;
    // Event contents don't matter, since the state is queried afresh; unread events would keep the
    // socket readable and turn the wait into a busy loop.
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
    }
  }
}

TestClient::TestClient() : d_(XOpenDisplay(nullptr)) {
  if (!d_) return;
  Window root = DefaultRootWindow(d_);
  XWindowAttributes ra;
  XGetWindowAttributes(d_, root, &ra);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                 PointerMotionMask | StructureNotifyMask;
  win_ = XCreateWindow(d_, root, 0, 0, static_cast<unsigned>(ra.width),
                       static_cast<unsigned>(ra.height), 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapWindow(d_, win_);
  // Focus can only go to a viewable window, otherwise XSetInputFocus fails with BadMatch.
  // StructureNotifyMask above is what delivers this MapNotify.
  for (;;) {
    XEvent e;
    XNextEvent(d_, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
  XSync(d_, False);
}

TestClient::~TestClient() {
  if (d_) XCloseDisplay(d_);
}

std::string TestClient::Next(milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // Xlib's queue comes before poll, which sees only the socket and would miss events already
    // read. One event is returned per call; later ones stay queued.
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      switch (e.type) {
        case KeyPress:
          return "key press " + std::to_string(e.xkey.keycode);
        case KeyRelease:
          return "key release " + std::to_string(e.xkey.keycode);
        case ButtonPress:
          return "button press " + std::to_string(e.xbutton.button);
        case ButtonRelease:
          return "button release " + std::to_string(e.xbutton.button);
        case MotionNotify:
          return "motion";
        default:
          break;
      }
    }
    if (!waitReadable(d_, deadline, timeout)) return "";
  }
}

std::string TestClient::Pointer() const {
  Window r, c;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask;
  // Asks the server directly, so input events waiting for Next are not consumed.
  XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &mask);
  return std::to_string(rx) + "," + std::to_string(ry);
}

}  // namespace qel::x11::testing

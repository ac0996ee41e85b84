#include "platform/linux/x11/local_grab_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "input/keymap.h"
#include "platform/linux/x11/keymap_x11.h"
#include "platform/linux/x11/x11_error_trap.h"
#include "shell/log.h"

namespace qel::x11 {
namespace {

using std::chrono::steady_clock;

// The display offers XInput2 2.0 or later (with its major opcode in
// `opcode`) and XTest.
bool hasExtensions(Display* d, int* opcode) {
  int op = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &op, &event, &error)) return false;
  int major = 2, minor = 0;
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2) return false;
  int tmajor = 0, tminor = 0;
  if (!XTestQueryExtension(d, &event, &error, &tmajor, &tminor)) return false;
  if (opcode) *opcode = op;
  return true;
}

// What the grab asks of each device: every key, button and motion event,
// so that nothing of the local user's reaches anyone else.
std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> grabMask() {
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> m{};
  for (int e : {XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion})
    XISetMask(m.data(), e);
  return m;
}

class X11Grab final : public LocalGrab {
 public:
  X11Grab(std::string display, LocalGrabber::EscapeFn onEscape)
      : display_(std::move(display)), onEscape_(std::move(onEscape)) {}

  ~X11Grab() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      // A full counter would mean a wake-up already pending: enough.
      (void)!write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) close(wake_);
  }

  X11Grab(const X11Grab&) = delete;
  X11Grab& operator=(const X11Grab&) = delete;

  // Returns once the grab's thread holds every physical device, or gave up.
  Result<void> Start() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return fail("eventfd");
    std::promise<Result<void>> started;
    auto result = started.get_future();
    thread_ = std::thread([this, p = std::move(started)]() mutable { run(p); });
    return result.get();
  }

 private:
  // The grab's thread, from the first grab to the last ungrab.
  void run(std::promise<Result<void>>& started) {
    pthread_setname_np(pthread_self(), "qel-lock");
    d_ = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (!d_) {
      started.set_value(fail("X ekranı açılamadı"));
      return;
    }
    trapErrors(d_);
    if (auto r = begin(); !r) {
      started.set_value(r);
    } else {
      started.set_value(ok());
      serve();
    }
    for (int id : held_) XIUngrabDevice(d_, id, CurrentTime);
    (void)takeError(d_);  // devices that vanished meanwhile refuse; no matter
    untrapErrors(d_);
    XCloseDisplay(d_);
  }

  Result<void> begin() {
    if (!hasExtensions(d_, &opcode_)) return fail("X sunucusunda XInput2 veya XTest yok");
    auto keys = Keymap::Load(d_);
    auto code = keys ? keys->Code(KeyId::Escape) : std::nullopt;
    escape_ = code ? *code : XKeysymToKeycode(d_, XK_Escape);
    xtestProp_ = XInternAtom(d_, "XTEST Device", False);

    // Devices that appear later are grabbed as they come.
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> m{};
    XISetMask(m.data(), XI_HierarchyChanged);
    XIEventMask em{XIAllDevices, static_cast<int>(m.size()), m.data()};
    XISelectEvents(d_, DefaultRootWindow(d_), &em, 1);

    auto deadline = steady_clock::now() + kGrabRetryFor;
    while (!grabAll()) {
      if (steady_clock::now() >= deadline) return fail("yerel aygıtları başka bir program tutuyor");
      if (waitWake(kGrabRetryEvery)) return fail("durduruldu");
    }
    return ok();
  }

  // Until the grab is destroyed: Escape presses, new devices, retries of
  // devices another client held when they appeared.
  void serve() {
    // When retries of a device that another client holds give up; the
    // clock's epoch while nothing is retried.
    steady_clock::time_point retryUntil{};
    const auto retrying = [&] { return retryUntil != steady_clock::time_point{}; };
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (handle(ev) && !grabAll() && !retrying())
          retryUntil = steady_clock::now() + kGrabRetryFor;
      }
      if (connectionLost(d_)) {
        // The server has dropped the grabs with the connection.
        logLine("yerel kilit: X bağlantısı koptu, kilit kalktı");
        held_.clear();
        return;
      }
      XFlush(d_);
      if (waitWake(retrying() ? kGrabRetryEvery : std::chrono::milliseconds(-1))) return;
      if (retrying()) {
        if (grabAll()) {
          retryUntil = {};
        } else if (steady_clock::now() >= retryUntil) {
          logLine("yerel kilit: yeni bir aygıtı başka bir program tutuyor; kilitlenemedi");
          retryUntil = {};
        }
      }
    }
  }

  // Waits for the X connection, the wake-up or the time-out (negative: none);
  // true when the grab is to end.
  bool waitWake(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(timeout.count()));
    return n > 0 && (fds[1].revents & POLLIN) != 0;
  }

  // One event; true when the device hierarchy changed.
  bool handle(XEvent& ev) {
    XGenericEventCookie* c = &ev.xcookie;
    if (c->type != GenericEvent || c->extension != opcode_ || !XGetEventData(d_, c)) return false;
    bool changed = false;
    if (c->evtype == XI_KeyPress) {
      auto* k = static_cast<XIDeviceEvent*>(c->data);
      if (k->detail == escape_) onEscape_((k->flags & XIKeyRepeat) != 0);
    } else if (c->evtype == XI_HierarchyChanged) {
      auto* h = static_cast<XIHierarchyEvent*>(c->data);
      for (int i = 0; i < h->num_info; ++i)
        if (h->info[i].flags & (XISlaveRemoved | XIDeviceDisabled))
          held_.erase(h->info[i].deviceid);
      changed = true;
    }
    XFreeEventData(d_, c);
    return changed;
  }

  // The viewer's input comes through the XTest slaves, which must stay free.
  bool isXTest(int id) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Status s = XIGetProperty(d_, id, xtestProp_, 0, 1, False, AnyPropertyType, &type, &format,
                             &items, &after, &data);
    bool xtest = s == Success && type != None && items > 0 && data && data[0] != 0;
    if (data) XFree(data);
    return xtest;
  }

  // Grabs every enabled physical slave not held yet; false while another
  // client holds one of them.
  bool grabAll() {
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(d_, XIAllDevices, &n);
    bool all = true;
    auto mask = grabMask();
    for (int i = 0; i < n; ++i) {
      const XIDeviceInfo& dev = devices[i];
      bool slave =
          dev.use == XISlavePointer || dev.use == XISlaveKeyboard || dev.use == XIFloatingSlave;
      if (!slave || !dev.enabled || held_.contains(dev.deviceid) || isXTest(dev.deviceid)) continue;
      XIEventMask em{dev.deviceid, static_cast<int>(mask.size()), mask.data()};
      Status s = XIGrabDevice(d_, dev.deviceid, DefaultRootWindow(d_), CurrentTime, None,
                              GrabModeAsync, GrabModeAsync, False, &em);
      (void)takeError(d_, false);  // a device that vanished meanwhile: nothing to hold
      if (s == GrabSuccess) {
        held_.insert(dev.deviceid);
      } else if (s == AlreadyGrabbed || s == GrabFrozen) {
        all = false;
      }
    }
    if (devices) XIFreeDeviceInfo(devices);
    return all;
  }

  const std::string display_;
  const LocalGrabber::EscapeFn onEscape_;
  int wake_ = -1;
  std::thread thread_;

  // The grab's thread only, after Start.
  Display* d_ = nullptr;
  int opcode_ = 0;
  int escape_ = 0;
  Atom xtestProp_ = None;
  std::set<int> held_;
};

class X11Grabber final : public LocalGrabber {
 public:
  X11Grabber(std::string display, bool trusted) : display_(std::move(display)), trusted_(trusted) {}

  bool Trusted() override { return trusted_; }

  Result<std::unique_ptr<LocalGrab>> Grab(EscapeFn onEscape) override {
    auto grab = std::make_unique<X11Grab>(display_, std::move(onEscape));
    if (auto r = grab->Start(); !r) {
      logf("yerel kilit: %s", r.error().msg.c_str());
      return std::unexpected(r.error());
    }
    return std::unique_ptr<LocalGrab>(std::move(grab));
  }

 private:
  const std::string display_;
  const bool trusted_;
};

}  // namespace

std::shared_ptr<LocalGrabber> createLocalGrabber(const char* display) {
  // The name is fixed now, so that every grab goes to the same server even
  // if $DISPLAY changes later.
  Display* d = XOpenDisplay(display);
  if (!d) return std::make_shared<X11Grabber>(display ? display : "", false);
  trapErrors(d);  // a server with an older XInput refuses the version query
  std::string name = DisplayString(d);
  bool trusted = hasExtensions(d, nullptr);
  (void)takeError(d);
  untrapErrors(d);
  XCloseDisplay(d);
  return std::make_shared<X11Grabber>(name, trusted);
}

}  // namespace qel::x11

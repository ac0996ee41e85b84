#include "platform/linux/gtk/awake.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include "platform/linux/gtk/desktop.h"
#include "shell/log.h"
#include "shell/util.h"

namespace qel {
namespace gtk {
namespace {

// All inhibition work runs on one worker thread of its own, in request
// order: D-Bus calls may take a while and must not hold up the host's
// tasks, and the state below is then touched by that thread only.
class Awake {
 public:
  void request(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (!started_) {
        started_ = true;
        try {
          std::thread([this] { loop(); }).detach();
        } catch (const std::exception& e) {
          started_ = false;
          jobs_.clear();
          logf("ekran uyanık tutulamadı: %s", e.what());
          return;
        }
      }
    }
    cv_.notify_one();
  }

  // Worker thread only.
  // A second "on" adds nothing but retries what failed the first time (no
  // display yet, the bus not answering).
  void set(bool on) {
    held_ = on;
    if (on) {
      if (!dpy_) suspendX();
      if (!cookie_) inhibitBus();
    } else {
      resumeX();
      uninhibitBus();
    }
  }

  AwakeStatus status() const { return {held_, dpy_ != nullptr, cookie_ != 0}; }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  // The suspension belongs to our own connection: the X server lifts it by
  // itself when the connection closes, also when the process dies.
  void suspendX() {
    if (dpy_) return;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    int ev = 0, er = 0;
    if (!XScreenSaverQueryExtension(d, &ev, &er)) {
      XCloseDisplay(d);
      return;
    }
    XScreenSaverSuspend(d, True);
    XResetScreenSaver(d);
    XSync(d, False);
    dpy_ = d;
  }

  void resumeX() {
    if (!dpy_) return;
    XScreenSaverSuspend(dpy_, False);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

  // Desktops with idle logic of their own listen here rather than to X. The
  // inhibition belongs to our own bus connection, so it also ends when the
  // process dies.
  void inhibitBus() {
    if (!bus_) bus_ = openSessionBus();
    if (!bus_) return;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", "Temrik", "Temrik oturumu"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
    if (!r) {
      if (err) g_error_free(err);  // no such service here: the X suspension does it
      closeBus();
      return;
    }
    g_variant_get(r, "(u)", &cookie_);
    g_variant_unref(r);
  }

  void uninhibitBus() {
    if (bus_ && cookie_) {
      GError* err = nullptr;
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", cookie_), nullptr,
          G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
      if (r) g_variant_unref(r);
      if (err) g_error_free(err);
    }
    cookie_ = 0;
    closeBus();
  }

  void closeBus() {
    if (!bus_) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool started_ = false;                    // guarded by mu_

  // Worker thread only.
  bool held_ = false;
  Display* dpy_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint32 cookie_ = 0;
};

// Lives for the whole process: its worker may still be running at exit.
Awake& awake() {
  static Awake* a = new Awake();
  return *a;
}

}  // namespace

AwakeStatus awakeStatus() {
  auto done = std::make_shared<std::promise<AwakeStatus>>();
  auto f = done->get_future();
  awake().request([done] { done->set_value(awake().status()); });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  return f.get();
}

void keepAwake(bool on) {
  awake().request([on] { awake().set(on); });
}

}  // namespace gtk
}  // namespace qel

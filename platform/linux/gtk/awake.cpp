#include "platform/linux/gtk/awake.h"

#include <future>
#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include "platform/linux/gtk/desktop.h"
#include "shell/log.h"
#include "shell/util.h"

namespace qel {
namespace gtk {

// The inhibition's state, touched only by tasks of the sequence it is given.
class AwakeState {
 public:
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

  // Desktops with idle logic of their own listen on the session bus rather
  // than to X (and a Wayland desktop has no X screen saver at all): the
  // freedesktop screen-saver service where it runs, else GNOME's session
  // manager (a GNOME session without its settings daemon has only that).
  // The inhibition belongs to our own bus connection, so it also ends when
  // the process dies.
  void inhibitBus() {
    if (!bus_) bus_ = openSessionBus();
    if (!bus_) return;
    if (!inhibit(kScreenSaver, g_variant_new("(ss)", "Temrik", "Temrik oturumu")) &&
        // Flag 8: the session is not marked idle while held.
        !inhibit(kSessionManager, g_variant_new("(susu)", "Temrik", 0u, "Temrik oturumu", 8u))) {
      closeBus();  // no such service here: the X suspension, if any, does it
    }
  }

  void uninhibitBus() {
    if (bus_ && cookie_ && service_) {
      GError* err = nullptr;
      GVariant* r =
          g_dbus_connection_call_sync(bus_, service_->name, service_->path, service_->iface,
                                      service_->uninhibit, g_variant_new("(u)", cookie_), nullptr,
                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
      if (r) g_variant_unref(r);
      if (err) g_error_free(err);
    }
    cookie_ = 0;
    service_ = nullptr;
    closeBus();
  }

  struct Service {
    const char* name;
    const char* path;
    const char* iface;
    const char* uninhibit;
  };
  static constexpr Service kScreenSaver{"org.freedesktop.ScreenSaver",
                                        "/org/freedesktop/ScreenSaver",
                                        "org.freedesktop.ScreenSaver", "UnInhibit"};
  static constexpr Service kSessionManager{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                           "org.gnome.SessionManager", "Uninhibit"};

  // Asks one service for the inhibition (takes `args`); whether it gave a
  // cookie.
  bool inhibit(const Service& s, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, s.name, s.path, s.iface, "Inhibit", args,
                                              G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
    if (!r) {
      if (err) g_error_free(err);
      return false;
    }
    g_variant_get(r, "(u)", &cookie_);
    g_variant_unref(r);
    service_ = &s;
    return true;
  }

  void closeBus() {
    if (!bus_) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  bool held_ = false;
  Display* dpy_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint32 cookie_ = 0;
  const Service* service_ = nullptr;  // the one that holds cookie_
};

ScreenAwake::ScreenAwake(Sequence& seq) : seq_(seq), state_(std::make_shared<AwakeState>()) {}

ScreenAwake::~ScreenAwake() {
  // Released through the sequence like every other request; the state is
  // shared, so a task still queued when the sequence stopped is harmless.
  Set(false);
  (void)Query();
}

void ScreenAwake::Set(bool on) {
  seq_.Post([state = state_, on] { state->set(on); });
}

AwakeStatus ScreenAwake::Query() {
  auto done = std::make_shared<std::promise<AwakeStatus>>();
  auto f = done->get_future();
  seq_.Post([state = state_, done] { done->set_value(state->status()); });
  done.reset();  // a stopped sequence drops the task and breaks the promise
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  try {
    return f.get();
  } catch (const std::future_error&) {
    return {};
  }
}

}  // namespace gtk
}  // namespace qel

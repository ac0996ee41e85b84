#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/wayland/bus_thread.h"
#include "shell/error.h"
#include "video/screen.h"

namespace qel::wayland {

class MutterSession;

// The GNOME compositor's remote-desktop and screencast service on the
// session bus, one per run (made in app/ when the route is chosen). Holds a
// bus connection of its own (not GLib's shared one, so that nothing else in
// the process can close or block it) and the thread `qel-mutter`, which
// iterates a private GMainContext: every D-Bus signal of the route (session
// closed, stream added, clipboard, the compositor's name vanishing) is
// dispatched there (see Subscribe). The thread is joined by the destructor,
// which must not run on it: handlers hold no reference to the desktop.
class MutterDesktop : public std::enable_shared_from_this<MutterDesktop> {
 public:
  // Whether org.gnome.Mutter.RemoteDesktop has an owner on the session bus
  // ($DBUS_SESSION_BUS_ADDRESS). Bounded by `timeout`; any thread.
  static bool Available(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

  // Connects to the session bus and starts `qel-mutter`. Fails when the bus
  // cannot be reached or the compositor's service has no owner.
  static Result<std::shared_ptr<MutterDesktop>> Connect();

  ~MutterDesktop();
  MutterDesktop(const MutterDesktop&) = delete;
  MutterDesktop& operator=(const MutterDesktop&) = delete;

  // The logical monitors (DisplayConfig.GetCurrentState) as screens, the
  // primary first, then left to right; remembers each one's monitor
  // connector for ConnectorFor(). Empty on failure. Any thread.
  std::vector<Screen> Screens();

  // The connector of the monitor shown as `screen` in the last listing, or
  // in an earlier one when the monitor has since changed size or place
  // (matched by index and bounds). Any thread.
  Result<std::string> ConnectorFor(const Screen& screen);

  // Creates and starts one remote-desktop session with its screencast
  // session; it becomes Current(). The caller owns it: dropping the last
  // reference stops it. Any thread but `qel-mutter`; blocks up to a few
  // seconds.
  Result<std::shared_ptr<MutterSession>> OpenSession();

  // The session opened last, unless it was stopped or closed by the
  // compositor; null when none. Any thread.
  std::shared_ptr<MutterSession> Current();

  // Whether the compositor said its monitors changed (DisplayConfig's
  // MonitorsChanged) at or after `since`, waiting up to `wait` for it. The
  // compositor (43) closes a session whose monitor it records on any such
  // change. Any thread but `qel-mutter` when `wait` is not zero.
  bool MonitorsChangedSince(std::chrono::steady_clock::time_point since,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // Runs `fn` on `qel-mutter` and waits for it (inline when called there).
  // `fn` must not wait for the caller. Any thread.
  void Invoke(const std::function<void()>& fn) { thread_->Invoke(fn); }

  // A signal handler: the object path the signal came from and its
  // parameters (borrowed). Runs on `qel-mutter`; must not block.
  using SignalHandler = BusThread::SignalHandler;

  // Subscribes to a D-Bus signal of the compositor on this connection, with
  // its dispatch on `qel-mutter` (BusThread::Subscribe). Null `path` or
  // `arg0` match any. Returns the subscription's id. Any thread.
  unsigned Subscribe(const char* sender, const char* iface, const char* member, const char* path,
                     const char* arg0, SignalHandler handler) {
    return thread_->Subscribe(sender, iface, member, path, arg0, std::move(handler));
  }

  // Ends a subscription; once this returns its handler no longer runs (when
  // called from that very handler, after the handler returns). Any thread.
  void Unsubscribe(unsigned id) { thread_->Unsubscribe(id); }

  GDBusConnection* bus() const { return thread_->bus(); }
  // The context `qel-mutter` iterates.
  GMainContext* signalContext() const { return thread_->context(); }

 private:
  MutterDesktop() = default;

  // qel-mutter
  std::unique_ptr<BusThread> thread_;

  std::mutex mu_;
  struct Listed {
    Screen screen;
    std::string connector;
  };
  std::vector<Listed> listed_;            // guarded by mu_
  std::weak_ptr<MutterSession> current_;  // guarded by mu_

  // When the monitors last changed; shared with the signal's handler.
  struct MonitorWatch {
    std::mutex mu;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point last;  // guarded by mu; epoch: never
  };
  const std::shared_ptr<MonitorWatch> monitors_ = std::make_shared<MonitorWatch>();
  unsigned monitorsSub_ = 0;
};

}  // namespace qel::wayland

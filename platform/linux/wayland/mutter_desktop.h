#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/error.h"
#include "video/screen.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace qel::wayland {

class MutterSession;

// The GNOME compositor's remote-desktop and screencast service on the
// session bus, one per run (made in app/ when the route is chosen). Holds a
// bus connection of its own (not GLib's shared one, so that nothing else in
// the process can close or block it) and the thread `qel-mutter`, which
// iterates a private GMainContext: every D-Bus signal of the route (session
// closed, stream added, clipboard, the compositor's name vanishing) is
// dispatched there. The thread is joined by the destructor, which must not
// run on it.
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

  // The connector of the monitor shown as `screen` in the last listing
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

  GDBusConnection* bus() const { return bus_; }
  // The context `qel-mutter` iterates: subscribe to signals with it pushed
  // as the thread-default context.
  GMainContext* signalContext() const { return ctx_; }

 private:
  MutterDesktop() = default;

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;  // qel-mutter

  std::mutex mu_;
  struct Listed {
    Screen screen;
    std::string connector;
  };
  std::vector<Listed> listed_;            // guarded by mu_
  std::weak_ptr<MutterSession> current_;  // guarded by mu_
};

}  // namespace qel::wayland

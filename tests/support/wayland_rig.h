#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qel::test {

// A private headless GNOME desktop for one test: a folder of its own (the
// runtime folder, 0700, with HOME inside it), a session bus, PipeWire,
// WirePlumber and the compositor with one virtual monitor per size given,
// left to right. Ready once the compositor's remote-desktop service has an
// owner on the bus. The process's environment points at the rig while it
// lives (DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
// XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP, HOME; DISPLAY unset) and is
// restored afterwards. Each helper runs in a guarded process group of its
// own and is ended by group.
//
//   qel::test::WaylandRig rig({{1920, 1080}, {1280, 720}});
//   QEL_REQUIRE_WAYLAND(rig);
//
// Make one rig at a time per process: the environment is process-wide.
class WaylandRig {
 public:
  struct Size {
    int width = 0;
    int height = 0;
  };
  // Parts a fault test can kill.
  enum class Part { Bus, PipeWire, WirePlumber, Compositor };
  // Whether the compositor also runs XWayland for X11 programs, as a GNOME
  // session does; then DISPLAY and XAUTHORITY point at it.
  enum class X11 { Off, XWayland };

  // `portal`: the desktop portal too (xdg-desktop-portal with its GNOME
  // backend, started on demand by the bus, which sees the compositor and
  // the private HOME, so the permission store is the rig's own); ready
  // once the backend offers remote desktop.
  explicit WaylandRig(std::vector<Size> monitors = {{1920, 1080}}, bool portal = false,
                      X11 x11 = X11::Off);
  ~WaylandRig();
  WaylandRig(const WaylandRig&) = delete;
  WaylandRig& operator=(const WaylandRig&) = delete;

  bool ok() const { return ok_; }
  // Why the rig did not start, with the end of the compositor's log.
  const std::string& error() const { return error_; }

  const std::string& dir() const { return dir_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  const std::string& busAddress() const { return busAddress_; }
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  // XWayland's display (":N"), empty without X11.
  const std::string& x11Display() const { return x11Display_; }

  // Kills one part with SIGKILL (its whole process group) and reaps it.
  void Kill(Part part);
  bool Running(Part part) const;
  // The part's process (its group's leader); -1 when not running.
  pid_t pid(Part part) const { return child(part).pid; }

  // The last `lines` lines of the compositor's output.
  std::string compositorLog(int lines = 20) const;

  // Runs a shell command in the rig's environment; its exit status.
  int run(const std::string& command) const;

  // Whether the portal's GNOME backend is on the bus (it crashed when its
  // caller left with its dialog open).
  bool portalBackendUp() const;
  // Remembers, in the portal's permission store, a screen-cast choice of the
  // first monitor under `token`, as a person who ticked "remember" would
  // have left it: a session that offers the token gets no dialog. Returns
  // whether the store took it.
  bool SeedScreenCastToken(const std::string& token) const;

 private:
  struct Child {
    pid_t pid = -1;
    std::string name;
  };
  bool start(std::vector<Size> monitors, bool portal, X11 x11);
  bool startedXWayland();
  bool spawn(Part part, std::vector<std::string> argv, const std::string& log);
  bool waitFor(const char* what, int timeoutMs, bool (WaylandRig::*ready)() const);
  bool busUp() const;
  bool pipeWireUp() const;
  bool compositorUp() const;
  void stop(Part part);
  void setEnv(const char* name, const char* value);
  Child& child(Part part) { return children_[static_cast<int>(part)]; }
  const Child& child(Part part) const { return children_[static_cast<int>(part)]; }

  bool ok_ = false;
  std::string error_;
  std::string dir_;
  std::string runtimeDir_;
  std::string busAddress_;
  std::string waylandDisplay_;
  std::string x11Display_;
  Child children_[4];
  struct SavedEnv {
    std::string name;
    std::string value;
    bool had = false;
  };
  std::vector<SavedEnv> saved_;
};

bool inCI();

}  // namespace qel::test

#define QEL_REQUIRE_WAYLAND(rig)                                                             \
  do {                                                                                       \
    if (!(rig).ok()) {                                                                       \
      if (::qel::test::inCI()) FAIL() << "the Wayland rig did not start: " << (rig).error(); \
      GTEST_SKIP() << "the Wayland rig did not start: " << (rig).error();                    \
    }                                                                                        \
  } while (0)

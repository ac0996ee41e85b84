/*
 * Runs a headless desktop as four child processes, with the process's environment pointed at a
 * temporary folder meanwhile. The constructor calls start(), which sets the environment first and
 * then spawns the parts in order, polling with waitFor() where a later step needs an earlier
 * part's socket or bus name. A failed step returns false with the reason in error_; the
 * constructor still completes, so the destructor also cleans up a half-started rig. The shared
 * state is children_: spawn() stores a pid there, and the code that reaps the process sets it back
 * to -1 so that it is not signalled again.
 */
#include "tests/support/wayland_rig.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/child_guard.h"

namespace qel::test {

namespace {

// Indexed by the numeric value of Part, as children_ is, so the order here must match the enum.
const char* const kPartNames[] = {"dbus", "pipewire", "wireplumber", "compositor"};

// Opens a fresh connection for each question, so it can be polled before the bus exists. A failed
// connection or call counts as "not owned", and the caller simply asks again. A null name asks
// only whether the bus accepts a connection.
bool hasOwner(const std::string& address, const char* name) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    g_clear_error(&err);
    return false;
  }
  bool owned = false;
  if (!name) {
    owned = true;  // the bus answers: enough
  } else {
    // The 1000 ms limit matters because waitFor() looks at its own deadline only between probes.
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
    if (r) {
      gboolean b = FALSE;
      g_variant_get(r, "(b)", &b);
      owned = b;
      g_variant_unref(r);
    }
    g_clear_error(&err);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

}  // namespace

WaylandRig::WaylandRig(std::vector<Size> monitors, bool portal, X11 x11) {
  // Named before start(), because waitFor() puts the name in its message when a child exits early.
  for (int i = 0; i < 4; ++i) children_[i].name = kPartNames[i];
  ok_ = start(std::move(monitors), portal, x11);
  if (!ok_) {
    // Empty when the compositor was never spawned, so a failure of the bus, say, adds no log
    // section.
    std::string log = compositorLog();
    if (!log.empty()) error_ += "\n--- compositor log ---\n" + log;
  }
}

WaylandRig::~WaylandRig() {
  stop(Part::Compositor);
  stop(Part::WirePlumber);
  stop(Part::PipeWire);
  stop(Part::Bus);
  // Undone newest first because a variable can be saved twice. With XWayland, DISPLAY is first
  // saved as, say, ":0" and cleared, then saved as unset and given the new display. Going
  // backwards unsets it and then restores ":0"; going forwards would leave it unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->had)
      ::setenv(it->name.c_str(), it->value.c_str(), 1);
    else
      ::unsetenv(it->name.c_str());
  }
  std::error_code ec;
  // The folder goes last, after the processes using it have ended. dir_ is empty if mkdtemp
  // failed, and the error_code overload reports a failed removal without throwing from the
  // destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void WaylandRig::setEnv(const char* name, const char* value) {
  SavedEnv s;
  s.name = name;
  // "had" keeps a variable that was set to an empty string apart from one that was not set at all.
  if (const char* old = ::getenv(name)) {
    s.had = true;
    s.value = old;
  }
  saved_.push_back(std::move(s));
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

bool WaylandRig::start(std::vector<Size> monitors, bool portal, X11 x11) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-wayland-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so dir_ is assigned only after it succeeds and never
  // holds the bare template.
  if (!::mkdtemp(tmpl.data())) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  runtimeDir_ = dir_ + "/rt";
  std::error_code ec;
  std::filesystem::create_directories(runtimeDir_, ec);
  std::filesystem::create_directories(dir_ + "/home", ec);
  std::filesystem::create_directories(dir_ + "/log", ec);
  ::chmod(runtimeDir_.c_str(), 0700);
  busAddress_ = "unix:path=" + runtimeDir_ + "/bus";
  waylandDisplay_ = "wayland-qel";

  // Set before the children start: they inherit it, and so does every
  // client a test starts afterwards.
  const std::string home = dir_ + "/home";
  setEnv("XDG_RUNTIME_DIR", runtimeDir_.c_str());
  setEnv("HOME", home.c_str());
  setEnv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str());
  setEnv("WAYLAND_DISPLAY", waylandDisplay_.c_str());
  setEnv("XDG_SESSION_TYPE", "wayland");
  setEnv("XDG_CURRENT_DESKTOP", "GNOME");
  // Cleared so that children and test clients cannot reach the X server of the session the test
  // was started from.
  setEnv("DISPLAY", nullptr);
  setEnv("XAUTHORITY", nullptr);
  // Settings in memory: nothing is written to the private home and no
  // settings service is activated on the bus.
  setEnv("GSETTINGS_BACKEND", "memory");

  // With --nofork the daemon stays the process that was forked, so the stored pid and process
  // group remain the right ones to wait for and signal.
  if (!spawn(Part::Bus,
             {"dbus-daemon", "--session", "--address=" + busAddress_, "--nofork", "--nopidfile"},
             "dbus"))
    return false;
  if (!waitFor("the session bus", 10000, &WaylandRig::busUp)) return false;
  if (!spawn(Part::PipeWire, {"pipewire"}, "pipewire")) return false;
  if (!waitFor("PipeWire", 10000, &WaylandRig::pipeWireUp)) return false;
  // The session manager links a stream's consumer to the screencast node.
  if (!spawn(Part::WirePlumber, {"wireplumber"}, "wireplumber")) return false;

  std::vector<std::string> argv = {"mutter", "--headless", "--wayland",
                                   "--wayland-display=" + waylandDisplay_};
  if (x11 == X11::Off) argv.push_back("--no-x11");
  if (monitors.empty()) monitors.push_back({1920, 1080});
  for (const Size& m : monitors) {
    argv.push_back("--virtual-monitor");
    argv.push_back(std::to_string(m.width) + "x" + std::to_string(m.height));
  }
  if (!spawn(Part::Compositor, argv, "compositor")) return false;
  if (!waitFor("the compositor's remote-desktop service", 30000, &WaylandRig::compositorUp))
    return false;
  if (x11 == X11::XWayland && !startedXWayland()) return false;
  if (!portal) return true;
  // Services the bus starts on demand get the bus's activation environment,
  // not ours: without the display they cannot show their dialog, without
  // HOME they would use the real permission store. The bus (and so the
  // portal it starts) is ended with the rig's bus process group.
  if (run("dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP "
          "XDG_SESSION_TYPE XDG_RUNTIME_DIR HOME GSETTINGS_BACKEND >/dev/null 2>&1") != 0) {
    error_ = "dbus-update-activation-environment failed";
    return false;
  }
  // The frontend is started by the first call to it, the backend by the
  // frontend; calling before the backend offers its interfaces gives "No
  // such interface".
  (void)run(
      "gdbus introspect --session --dest org.freedesktop.portal.Desktop "
      "--object-path /org/freedesktop/portal/desktop >/dev/null 2>&1");
  return waitFor("the desktop portal's GNOME backend", 30000, &WaylandRig::portalBackendUp);
}

// Two waits of up to 15 s: one for the display number and the cookie file, then one for the server
// to answer on them.
bool WaylandRig::startedXWayland() {
  // The compositor picks a free display number itself and says which in its
  // log; the cookie is in a file of its own in the runtime folder.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  const std::string said = "Using public X11 display ";
  std::string auth;
  while (std::chrono::steady_clock::now() < deadline) {
    if (x11Display_.empty()) {
      std::ifstream in(dir_ + "/log/compositor.log");
      std::string line;
      while (std::getline(in, line)) {
        const size_t at = line.find(said);
        if (at == std::string::npos) continue;
        const size_t from = at + said.size();
        // For "Using public X11 display :1, ..." the text starts at 25 and the comma is at 27, so
        // two characters, ":1", are taken. Without a comma, npos minus from is still larger than
        // the rest of the line, and substr stops at the end.
        x11Display_ = line.substr(from, line.find(',', from) - from);
      }
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(runtimeDir_, ec)) {
      if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
        auth = e.path().string();
    }
    if (!x11Display_.empty() && !auth.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (x11Display_.empty() || auth.empty()) {
    error_ = "the compositor did not start XWayland (is the xwayland package installed?)";
    return false;
  }
  // Both must be set before the xdpyinfo loop, as run() hands the command this process's
  // environment.
  setEnv("DISPLAY", x11Display_.c_str());
  setEnv("XAUTHORITY", auth.c_str());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (run("xdpyinfo >/dev/null 2>&1") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "XWayland on " + x11Display_ + " did not answer";
  return false;
}

// A shell pipeline's status is that of its last command, so each run() gives 0 only when grep
// finds the interface. Backend and frontend must both offer theirs.
bool WaylandRig::portalBackendUp() const {
  return run("gdbus introspect --session --dest org.freedesktop.impl.portal.desktop.gnome "
             "--object-path /org/freedesktop/portal/desktop 2>/dev/null | "
             "grep -q org.freedesktop.impl.portal.RemoteDesktop") == 0 &&
         run("gdbus introspect --session --dest org.freedesktop.portal.Desktop "
             "--object-path /org/freedesktop/portal/desktop 2>/dev/null | "
             "grep -q org.freedesktop.portal.RemoteDesktop") == 0;
}

bool WaylandRig::SeedScreenCastToken(const std::string& token) const {
  // The GNOME backend's restore data: its name, version 1, and (creation,
  // last use, the chosen monitors as (type, source, match string)); the
  // first virtual monitor is matched as below.
  const long long now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const std::string when = std::to_string(now);
  // The outer double quotes belong to the shell; the single quotes inside reach gdbus as part of
  // the GVariant text.
  return run("gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
             "--object-path /org/freedesktop/impl/portal/PermissionStore "
             "--method org.freedesktop.impl.portal.PermissionStore.Set screencast true " +
             token + " \"{'': ['yes']}\" \"<('GNOME', uint32 1, <(int64 " + when + ", int64 " +
             when +
             ", [(uint32 0, uint32 1, <'MetaVendor:MetaVirtualMonitor:0x00'>)])>)>\" "
             ">/dev/null") == 0;
}

// True means only that the fork worked. If the program cannot be executed the child exits with
// 127, which a later waitFor() or stop() discovers.
bool WaylandRig::spawn(Part part, std::vector<std::string> argv, const std::string& log) {
  const std::string logPath = dir_ + "/log/" + log + ".log";
  // The pointers refer to the strings in argv, which is this function's own copy and must not
  // change until execvp. The array is built before the fork so that the child need not allocate.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Asked before the fork, because in the child the calling thread is the only one left.
  const bool fromMain = OnMainThread();
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    BecomeGuardedChild(fromMain);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  GuardGroup(pid);
  // The group id equals this pid, which is why the other methods signal -pid to reach the leader
  // and its helpers together.
  child(part).pid = pid;
  return true;
}

// Polls every 50 ms. Between probes it checks all children, not just the awaited one, so a crash
// anywhere ends the wait at once instead of using up the timeout.
bool WaylandRig::waitFor(const char* what, int timeoutMs, bool (WaylandRig::*ready)() const) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if ((this->*ready)()) return true;
    for (Child& c : children_) {
      if (c.pid <= 0) continue;
      int status = 0;
      if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
        ReleaseGroup(c.pid);
        ::kill(-c.pid, SIGKILL);
        c.pid = -1;
        // This is the raw wait status, not the exit code: on Linux exit code 1 shows as 256, a
        // missing program's 127 as 32512, and death by SIGKILL as 9.
        error_ = c.name + " exited (status " + std::to_string(status) + ") while waiting for " +
                 what + " (is it installed? scripts/install-deps.sh)";
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = std::string("timed out waiting for ") + what;
  return false;
}

bool WaylandRig::busUp() const {
  return hasOwner(busAddress_, nullptr);
}

bool WaylandRig::pipeWireUp() const {
  // Checks only that the socket's path exists; no connection is made.
  struct stat st {};
  return ::stat((runtimeDir_ + "/pipewire-0").c_str(), &st) == 0;
}

bool WaylandRig::compositorUp() const {
  return hasOwner(busAddress_, "org.gnome.Mutter.RemoteDesktop");
}

bool WaylandRig::Running(Part part) const {
  const Child& c = child(part);
  // Signal 0 delivers nothing and just tests that the process exists. The pid > 0 test comes first
  // because kill(-1, 0) would address every process it may signal.
  return c.pid > 0 && ::kill(c.pid, 0) == 0;
}

void WaylandRig::Kill(Part part) {
  Child& c = child(part);
  // Needed before negating: a pid of -1 would turn into 1, the init process.
  if (c.pid <= 0) return;
  ::kill(-c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  ReleaseGroup(c.pid);
  c.pid = -1;
}

// Asks the group to end with SIGTERM and gives the leader up to 3 s before SIGKILL, so four stuck
// parts can hold the destructor for about 12 s. A part already ended by Kill() returns at once.
void WaylandRig::stop(Part part) {
  Child& c = child(part);
  if (c.pid <= 0) return;
  ::kill(-c.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool gone = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever is left of the group (activated helpers, a stuck leader).
  ::kill(-c.pid, SIGKILL);
  // A leader reaped in the loop must not be waited for again; otherwise this blocks until the
  // SIGKILL has taken effect.
  if (!gone) ::waitpid(c.pid, nullptr, 0);
  ReleaseGroup(c.pid);
  c.pid = -1;
}

std::string WaylandRig::compositorLog(int lines) const {
  if (dir_.empty()) return {};
  std::ifstream in(dir_ + "/log/compositor.log");
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    // Keeps memory bounded by the tail, not the log: with 20 lines asked for, reading the 21st
    // drops the first.
    if (static_cast<int>(tail.size()) > lines) tail.pop_front();
  }
  std::string out;
  for (auto& l : tail) out += l + "\n";
  return out;
}

int WaylandRig::run(const std::string& command) const {
  int st = std::system(command.c_str());
  // -1 stands for a shell that was ended by a signal or could not be started, so comparing with 0
  // covers those cases too.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace qel::test

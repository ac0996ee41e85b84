// The host program itself on a headless GNOME desktop that runs XWayland
// (tests/support/wayland_rig.h), seen from outside as a person sees it: its
// window comes up on XWayland, the copy buttons (reached with Tab and
// pressed with Space on the compositor's keyboard) put the ID and password
// on the desktop's clipboard, and that ID and password let a technician in;
// during the session the window is the panel in the screen's corner above
// the others, after it the start view again; the program ends cleanly.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "clipboard/clip.h"
#include "input/input.h"
#include "platform/linux/wayland/clipboard_mutter.h"
#include "platform/linux/wayland/injector_mutter.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"
#include "tests/support/child_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/signal_server_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_rig.h"

// Last: Xlib's macros (None, Status, ...) clash with names in the headers above.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr int kScreenW = 1920, kScreenH = 1080;

// A window as the X server and the window manager describe it: the content
// in root coordinates, the frame around it, its _NET_WM_STATE.
struct XWindow {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;  // content
  long frame[4] = {0, 0, 0, 0};             // left, right, top, bottom
  std::set<std::string> state;
  int frameRight() const { return x + width + static_cast<int>(frame[1]); }
  int frameBottom() const { return y + height + static_cast<int>(frame[3]); }
  int frameCentreY() const { return (y - static_cast<int>(frame[2]) + frameBottom()) / 2; }
  bool above() const {
    return state.count("_NET_WM_STATE_ABOVE") && state.count("_NET_WM_STATE_STICKY");
  }
  bool focused() const { return state.count("_NET_WM_STATE_FOCUSED") != 0; }
};

// The program's window titled "Temrik" on XWayland, if it is mapped.
std::optional<XWindow> hostWindow() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<XWindow> out;
  auto find = [&](auto& self, Window w) -> void {
    if (out) return;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      const bool ours = std::string(name) == "Temrik";
      XFree(name);
      XWindowAttributes a;
      if (ours && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
        XWindow x;
        x.id = w;
        x.width = a.width;
        x.height = a.height;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x.x, &x.y, &child);
        out = x;
        return;
      }
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) self(self, kids[i]);
    if (kids) XFree(kids);
  };
  find(find, DefaultRootWindow(d));
  if (out) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, out->id, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data) {
      for (unsigned long i = 0; i < n && i < 4; ++i)
        out->frame[i] = reinterpret_cast<long*>(data)[i];
      XFree(data);
    }
    data = nullptr;
    if (XGetWindowProperty(d, out->id, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False,
                           XA_ATOM, &type, &format, &n, &after, &data) == Success &&
        data) {
      for (unsigned long i = 0; i < n; ++i) {
        if (char* s = XGetAtomName(d, reinterpret_cast<Atom*>(data)[i])) {
          out->state.insert(s);
          XFree(s);
        }
      }
      XFree(data);
    }
  }
  XCloseDisplay(d);
  return out;
}

// The host program in a guarded process group of its own, its output in a
// file.
class HostProgram {
 public:
  HostProgram(const std::string& settingsDir, const std::string& serverURL,
              const std::string& logPath)
      : log_(logPath) {
    const bool fromMain = test::OnMainThread();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      test::BecomeGuardedChild(fromMain);
      ::setenv("QEL_SERVER", serverURL.c_str(), 1);
      // The log line with the ID the server registered.
      ::setenv("QEL_DEBUG", "1", 1);
      const std::string dir = "--settings-dir=" + settingsDir;
      ::execl(QEL_HOST_BIN, QEL_HOST_BIN, dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    test::GuardGroup(pid_);
  }
  ~HostProgram() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    test::ReleaseGroup(pid_);
  }

  // Asks the program to end as Ctrl-C does; its exit status (-1: killed or
  // not ended within 30 s).
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        test::ReleaseGroup(pid_);
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

TEST(WaylandWindow, TheHostOnXWaylandCopiesItsIdAndPasswordThatLetATechnicianInPanelInTheCorner) {
  test::WaylandRig rig({{kScreenW, kScreenH}}, false, test::WaylandRig::X11::XWayland);
  QEL_REQUIRE_WAYLAND(rig);
  test::LocalSignalServer server;
  ASSERT_TRUE(server.ok()) << server.error();

  // The test's own remote-desktop session: a keyboard on the desktop's seat
  // and the clipboard read through the compositor.
  auto desktop = wayland::MutterDesktop::Connect();
  ASSERT_TRUE(desktop) << desktop.error().message();
  auto screens = (*desktop)->Screens();
  ASSERT_FALSE(screens.empty());
  auto session = (*desktop)->OpenSession();
  ASSERT_TRUE(session) << session.error().message();
  wayland::warmUpInput(**session);
  Input keyboard(wayland::createInjector(*desktop));
  auto clipboard = wayland::newClipboard(*desktop);
  ASSERT_TRUE(clipboard) << clipboard.error().message();
  auto press = [&](const char* code) {
    for (const char* t : {"kd", "ku"}) {
      InputEvent ev;
      ev.t = t;
      ev.c = code;
      keyboard.Handle(ev, screens[0]);
    }
  };
  auto clip = [&] {
    auto t = (*clipboard)->ReadText(std::chrono::steady_clock::now() + 2s);
    return t ? *t : std::string();
  };

  test::TempDir dir;
  HostProgram host(dir.path(), server.url(), dir.path() + "/host.log");
  std::optional<XWindow> w;
  ASSERT_TRUE(eventually(
      [&] { return (w = hostWindow()) && w->width == 420 && w->height == 600 && w->focused(); },
      60s))
      << "no focused 420x600 window on XWayland\n"
      << host.Log();

  // Registered: the ID the server gave, as the program logs it.
  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = host.Log();
        const std::string tag = "kayıt id=";
        const size_t at = log.find(tag);
        if (at == std::string::npos) return false;
        const size_t from = at + tag.size();
        id = log.substr(from, log.find('\n', from) - from);
        return !id.empty();
      },
      30s))
      << host.Log();
  // Space on the element that has the keyboard's focus; what it put on the
  // clipboard, empty when nothing came (a mark of ours stays there).
  auto spaceCopies = [&] {
    const std::string mark = "(nothing copied)";
    if (!(*clipboard)->WriteText(mark, std::chrono::steady_clock::now() + 2s)) return std::string();
    if (!eventually([&] { return clip() == mark; })) return std::string();
    press("Space");
    std::string got = mark;
    eventually([&] { return (got = clip()) != mark; }, 3s);
    return got == mark ? std::string() : got;
  };
  // Tab moves the focus into the page and through its buttons, the ID's
  // copy button first, then the password's (a press missed on a busy
  // machine only means one more round).
  std::string copied;
  EXPECT_TRUE(eventually(
      [&] {
        press("Tab");
        return (copied = spaceCopies()) == id;
      },
      60s))
      << "copied: " << copied << ", the ID is " << id;
  press("Tab");
  std::string password;
  EXPECT_TRUE(eventually([&] { return !(password = spaceCopies()).empty(); }, 15s));
  EXPECT_NE(password, id);

  // What was copied is what the window shows: the technician gets in.
  test::SignalViewer viewer(server.url());
  auto sid = viewer.RequestSession(id, "Ayşe", "t-1");
  ASSERT_TRUE(sid) << "the server knows no device " << id;
  auto result = viewer.Authenticate(*sid, password);
  ASSERT_TRUE(result);
  ASSERT_EQ((*result)["ok"], true) << result->dump();

  EXPECT_TRUE(eventually(
      [&] {
        return (w = hostWindow()) && w->width == 360 && w->height == 520 &&
               w->frameRight() == kScreenW - 12 && w->frameBottom() == kScreenH - 12 && w->above();
      },
      20s));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 360);
  EXPECT_EQ(w->height, 520);
  EXPECT_EQ(w->frameRight(), kScreenW - 12);
  EXPECT_EQ(w->frameBottom(), kScreenH - 12);
  EXPECT_TRUE(w->above());

  viewer.send(json{{"t", "bye"}, {"sid", *sid}, {"reason", "remote"}});
  EXPECT_TRUE(eventually(
      [&] {
        return (w = hostWindow()) && w->width == 420 && w->height == 600 && !w->above() &&
               std::abs(w->frameCentreY() - kScreenH / 2) <= 1;
      },
      20s));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 420);
  EXPECT_EQ(w->height, 600);
  EXPECT_NEAR(w->x + w->width / 2, kScreenW / 2, 1);
  EXPECT_NEAR(w->frameCentreY(), kScreenH / 2, 1);
  EXPECT_FALSE(w->above());

  const int status = host.Stop();
  EXPECT_EQ(status, 0) << host.Log();
  const std::string log = host.Log();
  EXPECT_NE(log.find("pencere: X11 üzerinden (XWayland)"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

}  // namespace
}  // namespace qel

// The compositor's service on a real headless GNOME compositor: screens,
// sessions and what is left of them in the compositor afterwards.
#include "platform/linux/wayland/mutter_desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/mutter_names.h"
#include "platform/linux/wayland/mutter_session.h"
#include "tests/support/child_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_rig.h"

namespace qel::wayland {
namespace {

using namespace std::chrono_literals;

// Whether the compositor still has a remote-desktop session at `path`,
// asked on a connection of the test's own.
bool sessionExists(GDBusConnection* bus, const std::string& path) {
  // Any failed read counts as no session, so a compositor that does not answer within 5000 ms
  // looks the same as one that has dropped the object.
  return getProperty(bus, kRemoteDesktopName, path, kRemoteSessionIface, "SessionId", 5000)
      .has_value();
}

using test::eventually;

// Holds one reference to a session-bus connection for the length of a test. c stays null when
// connecting failed, so a test asserts on it before use.
struct Bus {
  GDBusConnection* c = nullptr;
  Bus() {
    if (auto b = connectSessionBus()) c = *b;
  }
  ~Bus() {
    if (c) g_object_unref(c);
  }
};

TEST(MutterDesktop, ScreensOfTwoMonitorsWithTheirConnectors) {
  test::WaylandRig rig({{1920, 1080}, {1280, 720}});
  QEL_REQUIRE_WAYLAND(rig);
  EXPECT_TRUE(MutterDesktop::Available());
  auto desktop = MutterDesktop::Connect();
  ASSERT_TRUE(desktop) << desktop.error().message();

  const std::vector<Screen> screens = (*desktop)->Screens();
  // The rig places its monitors side by side: the second starts at x = 1920, the width of the
  // first.
  EXPECT_EQ((std::vector<Screen>{makeScreen(0, rectAt(0, 0, 1920, 1080)),
                                 makeScreen(1, rectAt(1920, 0, 1280, 720))}),
            screens);
  ASSERT_EQ(2u, screens.size());
  EXPECT_EQ("Meta-0", (*desktop)->ConnectorFor(screens[0]).value_or("?"));
  EXPECT_EQ("Meta-1", (*desktop)->ConnectorFor(screens[1]).value_or("?"));
  // A screen of another listing (a size that no monitor has) is refused.
  EXPECT_FALSE((*desktop)->ConnectorFor(makeScreen(1, rectAt(1920, 0, 800, 600))));

  // The desktop object outlives the compositor here; its listing must become empty rather than
  // repeat the screens it returned before.
  rig.Kill(test::WaylandRig::Part::Compositor);
  EXPECT_FALSE(MutterDesktop::Available());
  EXPECT_TRUE((*desktop)->Screens().empty());
}

TEST(MutterDesktop, NoCompositorNoDesktop) {
  test::WaylandRig rig;
  QEL_REQUIRE_WAYLAND(rig);
  rig.Kill(test::WaylandRig::Part::Compositor);
  EXPECT_FALSE(MutterDesktop::Available());
  EXPECT_FALSE(MutterDesktop::Connect());
  {
    // No session bus at all: no answer, and no bus started for the
    // question (GLib would autolaunch one through X11).
    test::TempDir empty;
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // GLib also looks for a bus socket in the runtime directory when no address is set, so that
    // directory is replaced by an empty one.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", empty.path().c_str());
    EXPECT_FALSE(MutterDesktop::Available());
    EXPECT_FALSE(MutterDesktop::Connect());
  }
}

TEST(MutterSession, StopLeavesNoSessionInTheCompositor) {
  test::WaylandRig rig;
  QEL_REQUIRE_WAYLAND(rig);
  Bus observer;
  ASSERT_NE(nullptr, observer.c);
  auto desktop = MutterDesktop::Connect();
  ASSERT_TRUE(desktop) << desktop.error().message();
  EXPECT_EQ(nullptr, (*desktop)->Current());

  auto session = (*desktop)->OpenSession();
  ASSERT_TRUE(session) << session.error().message();
  const std::string path = (*session)->sessionPath();
  EXPECT_TRUE(sessionExists(observer.c, path));
  EXPECT_EQ(*session, (*desktop)->Current());
  EXPECT_FALSE((*session)->Closed());

  // Stop marks the session closed without taking the handler out, so this flag must still be false
  // after both calls.
  bool handlerRan = false;
  (*session)->SetClosedHandler([&] { handlerRan = true; });
  (*session)->Stop();
  (*session)->Stop();  // idempotent
  EXPECT_TRUE((*session)->Closed());
  EXPECT_FALSE(handlerRan) << "our own Stop is not the compositor closing the session";
  EXPECT_EQ(nullptr, (*desktop)->Current());
  // Checked without polling: Stop waits for the compositor's reply before it returns.
  EXPECT_FALSE(sessionExists(observer.c, path));

  // The session dropped without Stop stops too; a second one can follow.
  auto second = (*desktop)->OpenSession();
  ASSERT_TRUE(second) << second.error().message();
  // Copied, because the session that owns the string is destroyed before the last check.
  const std::string secondPath = (*second)->sessionPath();
  EXPECT_NE(path, secondPath);
  EXPECT_TRUE(sessionExists(observer.c, secondPath));
  // Drops the reference the test holds; the destructor runs Stop and waits for it, so the next
  // check needs no polling either.
  second->reset();
  EXPECT_FALSE(sessionExists(observer.c, secondPath));
  EXPECT_EQ(nullptr, (*desktop)->Current());
}

TEST(MutterSession, AKilledHostLeavesNoSession) {
  test::WaylandRig rig;
  QEL_REQUIRE_WAYLAND(rig);
  Bus observer;
  ASSERT_NE(nullptr, observer.c);

  int fds[2];
  // Both ends close on exec, but the copy that dup2 makes on descriptor 1 does not, so the child
  // keeps just its standard output.
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  // Asked before the fork, since in the child the forking thread is the only one left, whichever
  // it was.
  const bool fromMain = test::OnMainThread();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    test::BecomeGuardedChild(fromMain);
    ::execl(QEL_SESSION_HOLDER, QEL_SESSION_HOLDER, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  test::GuardGroup(pid);
  ::close(fds[1]);
  std::string path;
  // Reads the path byte by byte up to the newline. Each byte may take 20 seconds; the parent has
  // closed its write end, so a holder that dies early ends the loop at once.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    path += c;
  }
  ::close(fds[0]);
  ASSERT_FALSE(path.empty()) << "the holder printed no session";
  EXPECT_TRUE(sessionExists(observer.c, path));

  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  test::ReleaseGroup(pid);
  // Polled, because SIGKILL leaves the host no chance to call Stop: the compositor has to notice
  // the lost connection by itself, some time after the child is reaped.
  EXPECT_TRUE(eventually([&] { return !sessionExists(observer.c, path); }))
      << path << " outlived its host";
}

}  // namespace
}  // namespace qel::wayland

// The local input lock on a private X server, for real: the server's own
// "physical" devices stand for the person at the machine, XTest's core fake
// events for the viewer, and a full-screen window with the focus for the
// applications.
//
// Absence is shown by order, never by waiting: the local user's events and
// then one injected marker go out on the same connection, so when the
// marker is the next thing the application sees, nothing before it got
// through.

#include <gtest/gtest.h>

#include "platform/linux/x11/local_grab_x11.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>

#include "platform/linux/x11/testing/local_user.h"
#include "tests/support/child_guard.h"
#include "tests/support/xvfb.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using x11::testing::LocalUser;
using x11::testing::TestClient;

constexpr unsigned kEsc = 9, kA = 38, kS = 39, kD = 40, kF = 41;

TEST(X11LocalLock, LocalInputStaysOutInjectedGetsInThreeEscapesLift) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  TestClient app;
  LocalUser user;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(user.ok());
  auto grabber = x11::createLocalGrabber();
  EXPECT_TRUE(grabber->Trusted());

  ThreadSequence callbacks("lock-callbacks");
  LocalLock lock(grabber, callbacks);
  std::promise<void> lifted;
  int lifts = 0;  // the callbacks' thread
  ASSERT_TRUE(lock.blockLocalInput(true, [&] {
    (void)lock.blockLocalInput(false, nullptr);
    if (++lifts == 1) lifted.set_value();
  }));
  EXPECT_TRUE(user.WaitKeyboardAttached(false, 2s));

  // The local user types, clicks and moves: nothing reaches the application
  // and the pointer stays; the viewer's key does.
  std::string pointer = app.Pointer();
  user.Key(kA);
  user.Click(1);
  user.Move(40, 30);
  user.InjectKey(kS);
  EXPECT_EQ(app.Next(), "key press 39");
  EXPECT_EQ(app.Next(), "key release 39");
  EXPECT_EQ(app.Pointer(), pointer);

  // The viewer's Escapes reach the application and never count.
  for (int i = 0; i < 3; ++i) user.InjectKey(kEsc);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(app.Next(), "key press 9");
    EXPECT_EQ(app.Next(), "key release 9");
  }
  user.Key(kA);
  user.InjectKey(kD);
  EXPECT_EQ(app.Next(), "key press 40");
  EXPECT_EQ(app.Next(), "key release 40");

  // Three local Escapes lift the lock; they themselves stay out.
  for (int i = 0; i < 3; ++i) user.Key(kEsc);
  user.InjectKey(kF);
  EXPECT_EQ(app.Next(), "key press 41");
  EXPECT_EQ(app.Next(), "key release 41");
  ASSERT_EQ(lifted.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(lock.Active());

  // The local keyboard is the user's again.
  EXPECT_TRUE(user.WaitKeyboardAttached(true, 2s));
  user.Key(kA);
  EXPECT_EQ(app.Next(), "key press 38");
  EXPECT_EQ(app.Next(), "key release 38");
  callbacks.Stop();
  EXPECT_EQ(lifts, 1);
}

// Another client holding the keyboard: the lock waits for it a little, and
// gives up with the error when it does not let go.
TEST(X11LocalLock, GrabHeldElsewhereIsRetriedThenRefused) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  LocalUser user;
  ASSERT_TRUE(user.ok());
  auto grabber = x11::createLocalGrabber();
  auto other = x11::createLocalGrabber();  // another program's grab

  auto held = other->Grab([](bool) {});
  ASSERT_TRUE(held) << held.error().msg;
  auto refused = grabber->Grab([](bool) {});
  EXPECT_FALSE(refused);

  auto late = std::async(std::launch::async, [&] { return grabber->Grab([](bool) {}); });
  // Still retrying while the other grab lasts; released within the retry.
  ASSERT_EQ(late.wait_for(x11::kGrabRetryFor / 3), std::future_status::timeout);
  held->reset();
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  auto mine = late.get();
  ASSERT_TRUE(mine) << mine.error().msg;
  EXPECT_TRUE(user.WaitKeyboardAttached(false, 2s));
  mine->reset();
  EXPECT_TRUE(user.WaitKeyboardAttached(true, 2s));
}

// The host dies while it holds the lock: the X server ends the grab with the
// connection, and the local keyboard works again at once.
TEST(X11LocalLock, LockOfAKilledProcessEndsWithIt) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  TestClient app;
  LocalUser user;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(user.ok());

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const bool fromMain = test::OnMainThread();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    test::BecomeGuardedChild(fromMain);
    ::execl(QEL_LOCK_HOLDER, QEL_LOCK_HOLDER, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  test::GuardGroup(pid);
  ::close(in[0]);
  ::close(out[1]);
  std::string said;
  pollfd p{out[0], POLLIN, 0};
  while (said.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(said, "held\n");

  user.Key(kA);
  user.InjectKey(kS);
  EXPECT_EQ(app.Next(), "key press 39");
  EXPECT_EQ(app.Next(), "key release 39");

  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  test::ReleaseGroup(pid);
  ::close(in[1]);
  ::close(out[0]);
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_TRUE(user.WaitKeyboardAttached(true, 2s));
  user.Key(kA);
  EXPECT_EQ(app.Next(), "key press 38");
}

}  // namespace
}  // namespace qel

// The lock on local input in a whole session: the Host on its real signaling
// connection, the real WebRTC peer on loopback, the test viewer, and the X11
// grab on a private X server whose "physical" keyboard stands for the person
// at the machine.

#include <gtest/gtest.h>

#include "app/testing/connected_viewer.h"
#include "app/testing/session_rig.h"
#include "input/local_lock.h"
#include "platform/linux/x11/local_grab_x11.h"
#include "platform/linux/x11/testing/local_user.h"
#include "tests/support/xvfb.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(WholeSessionLock, LockedAtOpeningSwitchedByTheViewerLiftedByEscapeAndAtTheEnd) {
  test::Xvfb x;
  QEL_REQUIRE_XVFB(x);
  x11::testing::LocalUser user;
  ASSERT_TRUE(user.ok());
  ThreadSequence unlockSeq("qel-unlock");
  auto lock = std::make_shared<LocalLock>(x11::createLocalGrabber(), unlockSeq);
  SessionDeps sd;
  sd.lock = lock;
  test::SessionRig rig(320, 240, "kiraz42", sd);
  ASSERT_TRUE(rig.ok()) << rig.error();
  std::string id = rig.WaitRegistered();
  ASSERT_FALSE(id.empty());

  test::ConnectedViewer v(rig, id, "kiraz42");
  ASSERT_TRUE(v.ok()) << v.error();
  json hello = v.NextCtl("hello");
  EXPECT_EQ(hello["block"], json::parse(R"({"on":true,"error":null})"));
  EXPECT_TRUE(rig.ui.WaitFor("Block 1 "));
  EXPECT_TRUE(user.WaitKeyboardAttached(false, 2s));

  struct Case {
    const char* request;
    bool on;
  } const kCases[] = {
      {R"({"t":"block-local","on":false})", false},
      {R"({"t":"block-local","on":true})", true},
      {R"({"t":"block-local","on":"true"})", false},  // a text, not the boolean
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(v.SendCtl(c.request));
    json want{{"t", "block-state"}, {"on", c.on}, {"error", nullptr}};
    EXPECT_EQ(v.NextCtl("block-state"), want);
    EXPECT_EQ(lock->Active(), c.on);
    EXPECT_TRUE(user.WaitKeyboardAttached(!c.on, 2s));
  }

  // The person at the machine takes it back with three Escapes.
  ASSERT_TRUE(v.SendCtl(R"({"t":"block-local","on":true})"));
  EXPECT_EQ(v.NextCtl("block-state")["on"], true);
  rig.ui.Clear();
  for (int i = 0; i < 3; ++i) user.Key(9);
  EXPECT_EQ(v.NextCtl("block-state"), json::parse(R"({"t":"block-state","on":false,"by":"user"})"));
  EXPECT_TRUE(rig.ui.WaitFor("Block 0 user"));
  EXPECT_TRUE(user.WaitKeyboardAttached(true, 2s));

  // The session's end lifts the lock.
  ASSERT_TRUE(v.SendCtl(R"({"t":"block-local","on":true})"));
  EXPECT_EQ(v.NextCtl("block-state")["on"], true);
  rig.host().Disconnect();
  EXPECT_EQ(v.NextCtl("bye"), json::parse(R"({"t":"bye","reason":"host-closed"})"));
  EXPECT_TRUE(rig.ui.WaitFor("SessionEnded host-closed"));
  EXPECT_FALSE(lock->Active());
  EXPECT_TRUE(user.WaitKeyboardAttached(true, 2s));
}

}  // namespace
}  // namespace qel

// The session's side of the lock on local input: locked at the opening of
// the control channel where the desktop allows it, switched by the viewer's
// "block-local", lifted by the local user and at the session's end.

#include <gtest/gtest.h>

#include "session/session.h"
#include "tests/support/fake_capturer.h"
#include "tests/support/fake_local_grab.h"
#include "tests/support/fake_peer.h"
#include "tests/support/fake_ui.h"
#include "tests/support/manual_sequence.h"

namespace qel {
namespace {

// Accepts each signal and ignores the session's end, so the tests judge the outcome by the
// messages on "ctl", the grabber and the calls recorded in ui_.
class QuietHost : public SessionHost {
 public:
  bool SendSignal(const json&) override { return true; }
  UI& ui() override { return ui_; }
  void sessionEnded(Session&, const std::string&) override {}
  test::FakeUI ui_;
};

// Runs a real session from the real factory over fake peer, capturer and grabber. A test adjusts
// grabber or deps first, then calls open(), injects text on "ctl" and reads the replies with
// received().
class SessionLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.screens = [] { return std::vector<Screen>{makeScreen(0, Rect{{0, 0}, {64, 48}})}; };
    deps.capturers = test::fakeCapturers(std::make_shared<test::FakeScreenState>());
    // Keeps the fake connection in pc as well, so a test can reach the channels that the session
    // creates on it.
    deps.makePeer = [this](const PeerConfig&) -> Result<std::shared_ptr<PeerConnection>> {
      pc = std::make_shared<test::FakePeerConnection>();
      return std::shared_ptr<PeerConnection>(pc);
    };
    // With a sequence supplied, the factory starts no thread for the session; its timers go to
    // seq, which no test here runs.
    deps.sequence = [this] { return seq; };
    deps.lock = lock;
  }

  // The factory copies deps when it is built, so a change to deps after this call does not reach
  // the session.
  std::shared_ptr<Session> open() {
    factory = std::make_unique<RtcSessionFactory>(deps);
    auto s = factory->newSession(host, "s1", "Ayşe", {});
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    // Fires the handler that Build() registered; this is the moment the session tries the lock and
    // sends "hello".
    pc->channel("ctl")->Open();
    return *s;
  }
  // Messages the viewer got since the last call.
  std::vector<json> received() {
    std::vector<json> out;
    // sent() returns the whole history, so seen marks where the last call stopped: after "hello"
    // alone it is 1, and the next call starts at index 1.
    auto sent = pc->channel("ctl")->sent();
    for (size_t i = seen; i < sent.size(); ++i) out.push_back(json::parse(sent[i].str()));
    seen = sent.size();
    return out;
  }

  ManualClock clock;
  // Declaration order matters from here: clock must exist before the sequences, and grabber and
  // unlockSeq before lock, because each initialiser uses the earlier members.
  ManualSequence unlockSeq{clock};
  std::shared_ptr<test::FakeGrabber> grabber = std::make_shared<test::FakeGrabber>();
  std::shared_ptr<LocalLock> lock = std::make_shared<LocalLock>(grabber, unlockSeq);
  std::shared_ptr<ManualSequence> seq = std::make_shared<ManualSequence>(clock);
  SessionDeps deps;
  QuietHost host;
  std::shared_ptr<test::FakePeerConnection> pc;
  std::unique_ptr<RtcSessionFactory> factory;
  size_t seen = 0;
};

TEST_F(SessionLockTest, LockedAtOpeningSwitchedByTheViewerLiftedAtTheEnd) {
  auto s = open();
  // "hello" is the first message on the channel; at(0) throws if nothing was sent.
  auto hello = received().at(0);
  EXPECT_EQ(hello["block"], json::parse(R"({"on":true,"error":null})"));
  EXPECT_TRUE(grabber->Held());
  EXPECT_EQ(host.ui_.last(), "Block 1 ");

  // The rows run in order on one session, each starting from the state the previous one left. The
  // string "true" arrives while locked and so releases the grab; the two rows after it start
  // unlocked and show that such requests do not lock.
  struct Case {
    const char* request;
    bool held;
  } const kCases[] = {
      {R"({"t":"block-local","on":false})", false},
      {R"({"t":"block-local","on":true})", true},
      {R"({"t":"block-local","on":true})", true},
      {R"({"t":"block-local","on":"true"})", false},  // only the boolean locks
      {R"({"t":"block-local","on":1})", false},
      {R"({"t":"block-local"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    pc->channel("ctl")->ReceiveText(c.request);
    EXPECT_EQ(grabber->Held(), c.held);
    json want{{"t", "block-state"}, {"on", c.held}, {"error", nullptr}};
    // One reply per request, even when the state does not change, as in the second consecutive
    // "on":true.
    EXPECT_EQ(received(), std::vector<json>{want});
    EXPECT_EQ(host.ui_.last(), std::string("Block ") + (c.held ? "1" : "0") + " ");
  }

  // The last row left the input unlocked, so lock again to give end() something to release.
  pc->channel("ctl")->ReceiveText(R"({"t":"block-local","on":true})");
  ASSERT_TRUE(grabber->Held());
  s->end("host-closed", false);
  EXPECT_FALSE(grabber->Held());
  EXPECT_FALSE(lock->Active());
  EXPECT_EQ(host.ui_.last(), "Block 0 ");
  // A late request, in the moments before the connection closes, must not
  // lock again behind the ended session.
  pc->channel("ctl")->ReceiveText(R"({"t":"block-local","on":true})");
  // The fake channel still delivers text after end(), so it is the session that has to ignore the
  // request.
  EXPECT_FALSE(grabber->Held());
}

TEST_F(SessionLockTest, UntrustedDesktopStartsUnlockedRefusedGrabReportsTheError) {
  // Must come before open(), because the opening of the channel decides whether to try a grab.
  // Untrusted means no attempt at all: zero grabs, and a null error in "hello".
  grabber->SetTrusted(false);
  auto s = open();
  EXPECT_EQ(received().at(0)["block"], json::parse(R"({"on":false,"error":null})"));
  EXPECT_EQ(grabber->Grabs(), 0);

  // An explicit request, unlike the opening, does report the failure to the viewer.
  grabber->SetRefuse(true);
  pc->channel("ctl")->ReceiveText(R"({"t":"block-local","on":true})");
  EXPECT_EQ(received(),
            std::vector<json>{json::parse(
                R"({"t":"block-state","on":false,"error":"Erişilebilirlik izni gerekli"})")});
  EXPECT_EQ(host.ui_.last(), "Block 0 ");
  s->end("host-closed", false);
}

TEST_F(SessionLockTest, TrustedButRefusedAtOpeningSaysSoInHello) {
  // The grabber keeps its default trust here, so the opening does try to lock, and the refusal
  // reaches "hello" instead of a null error.
  grabber->SetRefuse(true);
  auto s = open();
  EXPECT_EQ(received().at(0)["block"],
            json::parse(R"({"on":false,"error":"Erişilebilirlik izni gerekli"})"));
  s->end("host-closed", false);
}

// A desktop that never lets a program hold the local devices (Wayland):
// the viewer learns why at the opening and on every request, and the
// session goes on unlocked.
TEST_F(SessionLockTest, DesktopThatCannotLockSaysWhyAtOpeningAndOnRequest) {
  const std::string why = "Bu masaüstünde yerel fare ve klavye kilitlenemiyor";
  // Replaces the lock from SetUp() before open() copies deps; the fixture's grabber plays no part
  // in this test.
  deps.lock = std::make_shared<LocalLock>(unavailableGrabber(why), unlockSeq);
  auto s = open();
  EXPECT_EQ(received().at(0)["block"], (json{{"on", false}, {"error", why}}));
  pc->channel("ctl")->ReceiveText(R"({"t":"block-local","on":true})");
  EXPECT_EQ(received(),
            std::vector<json>{(json{{"t", "block-state"}, {"on", false}, {"error", why}})});
  EXPECT_EQ(host.ui_.last(), "Block 0 ");
  // Unlocking succeeds where locking cannot, so this reply carries a null error and not the reason
  // again.
  pc->channel("ctl")->ReceiveText(R"({"t":"block-local","on":false})");
  EXPECT_EQ(received(),
            std::vector<json>{(json{{"t", "block-state"}, {"on", false}, {"error", nullptr}})});
  EXPECT_FALSE(deps.lock->Active());
  s->end("host-closed", false);
}

TEST_F(SessionLockTest, LocalUserLiftsTheLockAndTheViewerIsTold) {
  // The call after this one discards "hello", so the later comparison sees only what the unlock
  // produced.
  auto s = open();
  (void)received();
  for (int i = 0; i < 3; ++i) grabber->PressEscape();
  // The effects of the key presses are checked only after the work queued on unlockSeq has run.
  unlockSeq.RunUntilIdle();
  EXPECT_FALSE(grabber->Held());
  // This message answers no request: it carries "by" in place of the "error" member found in
  // replies.
  EXPECT_EQ(received(),
            std::vector<json>{json::parse(R"({"t":"block-state","on":false,"by":"user"})")});
  EXPECT_EQ(host.ui_.last(), "Block 0 user");

  // Nothing locked: the window's unblock control changes nothing.
  s->userUnblocked();
  // The lock is already lifted, so neither a second message nor a new window state may appear.
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(host.ui_.last(), "Block 0 user");
  s->end("host-closed", false);
}

}  // namespace
}  // namespace qel

#include "session/session.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/fake_capturer.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/fake_injector.h"
#include "tests/support/fake_peer.h"
#include "tests/support/fake_ui.h"
#include "tests/support/h264_decode.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_sequence.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakePeerConnection;

// The Host's side of a session: records what goes to the server and the
// end reports.
class RecordingHost : public SessionHost {
 public:
  bool SendSignal(const json& msg) override {
    std::lock_guard lock(mu_);
    sent_.push_back(msg);
    cv_.notify_all();
    return true;
  }
  UI& ui() override { return ui_; }
  void sessionEnded(Session&, const std::string& reason) override {
    std::lock_guard lock(mu_);
    ended_.push_back(reason);
    cv_.notify_all();
  }
  std::vector<json> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Waits for a server message of type t; returns it or null.
  json waitSent(const std::string& t, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    json found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto& m : sent_)
        if (str(m, "t") == t) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  bool waitEnded(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !ended_.empty(); });
  }
  test::FakeUI ui_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> sent_;
  std::vector<std::string> ended_;
};

Screen screen(int i, int w, int h) {
  return makeScreen(i, Rect{{i * 2000, 0}, {i * 2000 + w, h}});
}

class SessionTest : public ::testing::Test {
 protected:
  // First, so that they outlive every session of the test.
  ThreadSequence clipSeq{"clip-timer"};
  BlockingPool clipPool{"clip-reads", 1, 8};

  void SetUp() override {
    deps.screens = [this] { return screens; };
    deps.capturers = test::fakeCapturers(capState);
    deps.makePeer = [this](const PeerConfig& c) -> Result<std::shared_ptr<PeerConnection>> {
      config = c;
      ++peersMade;
      pc = std::make_shared<FakePeerConnection>();
      return std::shared_ptr<PeerConnection>(pc);
    };
    deps.startClip = [this](ClipSync::SendFn send) {
      return ClipSync::Start(clipboard, std::move(send), clipSeq, clipPool, 20ms);
    };
    // The session's timers run on the test's thread, in the test's time.
    deps.sequence = [this] { return seq; };
  }

  // The factory lives as long as the test, as the Host keeps it in the
  // program: its blocking pool serves the sessions' clipboard calls.
  std::shared_ptr<Session> make(std::vector<IceServer> ice = {}) {
    factory = std::make_unique<RtcSessionFactory>(deps);
    auto s = factory->newSession(host, "s1", "Ayşe", ice);
    EXPECT_TRUE(s) << (s ? "" : s.error().msg);
    return s ? *s : nullptr;
  }
  std::shared_ptr<test::FakeDataChannel> ctl() { return pc->channel("ctl"); }
  std::vector<json> ctlSent() {
    std::vector<json> out;
    for (auto& m : ctl()->sent()) out.push_back(json::parse(m.str()));
    return out;
  }

  std::vector<Screen> screens{screen(0, 64, 48), screen(1, 32, 32)};
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<test::FakeScreenState> capState = std::make_shared<test::FakeScreenState>();
  SessionDeps deps;
  PeerConfig config;
  int peersMade = 0;
  std::shared_ptr<FakePeerConnection> pc;
  RecordingHost host;
  ManualClock clock;
  std::shared_ptr<ManualSequence> seq = std::make_shared<ManualSequence>(clock);
  std::unique_ptr<RtcSessionFactory> factory;
};

// The desktop's hold (a remote-desktop session in the compositor) is made
// with the session, before its screens are listed, and released exactly once
// whichever way the session ends, also when it never ended but was dropped.
TEST_F(SessionTest, DesktopHoldLastsExactlyAsLongAsTheSession) {
  std::vector<std::string> events;
  std::function<void()> lost;
  deps.openDesktop = [&](SessionDeps::DesktopEvents ev) -> Result<std::shared_ptr<void>> {
    lost = std::move(ev.lost);
    events.push_back("open");
    return std::shared_ptr<void>(nullptr, [&events](void*) { events.push_back("release"); });
  };
  deps.screens = [&] {
    events.push_back("screens");
    return screens;
  };
  struct Case {
    const char* name;
    std::function<void(Session&)> end;
    bool releasedAtEnd;
    const char* reason;
  } const kCases[] = {
      {"host ends", [](Session& s) { s.end("host-closed", true); }, true, "host-closed"},
      {"viewer's bye", [this](Session&) { ctl()->ReceiveText(R"({"t":"bye"})"); }, true, "remote"},
      {"connection failed", [this](Session&) { pc->SetState(PeerState::Failed); }, true,
       "connection-failed"},
      {"control channel closed", [this](Session&) { ctl()->Close(); }, true, "channel-closed"},
      {"grace period over",
       [this](Session&) {
         pc->SetState(PeerState::Disconnected);
         seq->AdvanceBy(deps.grace);
       },
       true, "connection-lost"},
      {"desktop closed the hold",
       [&](Session&) {
         lost();
         seq->RunUntilIdle();
       },
       true, "desktop-lost"},
      {"dropped without an end", [](Session&) {}, false, "host-closed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto s = make();
    ASSERT_TRUE(s);
    ctl()->Open();
    EXPECT_EQ(ctlSent().at(0)["screenOk"], true);
    EXPECT_EQ(events, (std::vector<std::string>{"open", "screens"}));
    c.end(*s);
    EXPECT_EQ(events.size(), c.releasedAtEnd ? 3u : 2u);
    s->end("host-closed", false);  // a second end releases nothing more
    EXPECT_EQ(host.ended().back(), c.reason);
    s.reset();
    seq->AdvanceBy(1s);  // the delayed close
    EXPECT_EQ(events, (std::vector<std::string>{"open", "screens", "release"}));
  }

  // A session that fails to start lets go of its hold at once.
  events.clear();
  deps.makePeer = [this](const PeerConfig&) -> Result<std::shared_ptr<PeerConnection>> {
    pc = std::make_shared<FakePeerConnection>();
    pc->FailNext("CreateOffer", "no offer");
    return std::shared_ptr<PeerConnection>(pc);
  };
  RtcSessionFactory f(deps);
  EXPECT_FALSE(f.newSession(host, "s2", "x", {}));
  EXPECT_EQ(events, (std::vector<std::string>{"open", "screens", "release"}));
}

// Without the desktop's hold or without a screen the session still comes
// up for chat and files; the viewer learns there is no picture (and no
// input without the hold), and nothing is captured or injected.
// A desktop that asks the person at the computer first: until the answer
// the viewer has "hello" without screens and a "status", the window a note,
// and nothing is listed or captured; granted, the viewer is greeted again
// with the screens and the picture starts; refused (or not answered), the
// session ends with the desktop's reason on both sides. The answer may come
// before the session exists or after its channel opened.
TEST_F(SessionTest, DesktopThatAsksFirstWaitsForTheAnswer) {
  struct Case {
    const char* name;
    const char* reason;  // the answer: "" granted
    bool early;          // answered inside openDesktop, before the session exists
  } const kCases[] = {
      {"granted later", "", false},
      {"granted at once", "", true},
      {"refused", "desktop-denied", false},
      {"not answered in time", "desktop-timeout", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host.ui_.Clear();
    int listed = 0;
    deps.screens = [&] {
      ++listed;
      return screens;
    };
    std::function<void(const std::string&, const std::string&)> answer;
    deps.openDesktop = [&](SessionDeps::DesktopEvents ev) -> Result<std::shared_ptr<void>> {
      ev.asking("izin bekleniyor", "pencereye bakın");
      answer = ev.answered;
      if (c.early) answer(c.reason, "");
      return std::make_shared<int>(0);
    };
    const int capturedBefore = capState->With([](auto& st) { return st.created; });
    auto s = make();
    ASSERT_TRUE(s);
    EXPECT_TRUE(host.ui_.WaitFor("SessionNote warn pencereye bakın", 0s));
    EXPECT_EQ(listed, 0);
    if (c.early) seq->RunUntilIdle();
    ctl()->Open();
    if (!c.early) {
      std::vector<json> sent = ctlSent();
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0]["t"], "hello");
      EXPECT_EQ(sent[0]["screenOk"], false);
      EXPECT_EQ(sent[0]["screens"], json::array());
      EXPECT_EQ(sent[1], (json{{"t", "status"}, {"text", "izin bekleniyor"}}));
      EXPECT_EQ(capState->With([](auto& st) { return st.created; }), capturedBefore);
      answer(c.reason, "neden");
      seq->RunUntilIdle();
    }
    const json last = ctlSent().back();
    if (*c.reason) {
      EXPECT_EQ(last, (json{{"t", "bye"}, {"reason", c.reason}}));
      EXPECT_EQ(host.ended().back(), c.reason);
      EXPECT_EQ(host.sent().back(), (json{{"t", "bye"}, {"sid", "s1"}, {"reason", c.reason}}));
      EXPECT_EQ(listed, 0);
    } else {
      EXPECT_EQ(last["t"], "hello");
      EXPECT_EQ(last["screenOk"], true);
      EXPECT_EQ(last["screens"].size(), 2u);
      EXPECT_EQ(listed, 1);
      EXPECT_TRUE(eventually(
          [&] { return capState->With([](auto& st) { return st.created; }) > capturedBefore; }));
      s->end("host-closed", true);
    }
    EXPECT_TRUE(host.ui_.WaitFor("SessionNote  ", 0s));
    s.reset();
    seq->AdvanceBy(1s);
  }
}

TEST_F(SessionTest, SessionWithoutPictureStaysUpAndSaysSo) {
  struct Case {
    const char* name;
    bool holdFails;
    bool noScreens;
    bool inputOk;
  } const kCases[] = {
      {"hold refused", true, false, false},
      {"no screen", false, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto injector = std::make_unique<test::FakeInjector>();
    auto* inj = injector.get();
    deps.input = std::make_shared<Input>(std::move(injector));
    int listed = 0;
    deps.screens = [&] {
      ++listed;
      return c.noScreens ? std::vector<Screen>{} : screens;
    };
    deps.openDesktop = [&](const SessionDeps::DesktopEvents&) -> Result<std::shared_ptr<void>> {
      if (c.holdFails) return fail("no remote desktop");
      return std::make_shared<int>(0);
    };
    test::LogCapture log;
    auto s = make();
    ASSERT_TRUE(s);
    ctl()->Open();
    json hello = ctlSent().at(0);
    EXPECT_EQ(hello["screenOk"], false);
    EXPECT_EQ(hello["inputOk"], c.inputOk);
    EXPECT_EQ(hello["screens"], json::array());
    EXPECT_EQ(listed, c.holdFails ? 0 : 1);
    if (c.holdFails) {
      EXPECT_TRUE(log.Contains("masaüstü açılamadı: no remote desktop"));
    }

    ctl()->ReceiveText(R"({"t":"chat","text":"merhaba"})");
    EXPECT_TRUE(host.ui_.WaitFor("Chat Ayşe merhaba 0"));
    ctl()->ReceiveText(R"({"t":"screens-refresh"})");
    EXPECT_EQ(ctlSent().back()["screens"], json::array());
    ctl()->ReceiveText(R"({"t":"mm","x":0.5,"y":0.5})");
    if (c.holdFails) {
      EXPECT_TRUE(inj->Take().empty());
    }
    EXPECT_EQ(capState->With([](auto& st) { return st.created; }), 0);
    s->end("host-closed", false);
  }
}

TEST_F(SessionTest, OfferAndCandidatesGoToTheServer) {
  auto s = make({{{"stun:127.0.0.1:3478"}, "u", "p"}});
  ASSERT_EQ(config.iceServers.size(), 1u);
  EXPECT_EQ(config.iceServers[0].credential, "p");
  EXPECT_EQ(pc->channelLabels(), (std::vector<std::string>{"ctl", "file"}));
  auto sent = host.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["t"], "signal");
  EXPECT_EQ(sent[0]["sid"], "s1");
  EXPECT_EQ(sent[0]["data"]["sdp"]["type"], "offer");
  EXPECT_EQ(sent[0]["data"]["sdp"]["sdp"], test::kFakeOfferSdp);

  pc->EmitLocalCandidate({"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, "frag"});
  json c = host.sent().back()["data"]["candidate"];
  EXPECT_EQ(c, json::parse(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host",
                               "sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null})"));
}

// Gathering can report a candidate before the offer has left; the viewer
// cannot use it before the description, so it follows the offer.
TEST_F(SessionTest, CandidateGatheredEarlyFollowsTheOffer) {
  deps.makePeer = [this](const PeerConfig&) -> Result<std::shared_ptr<PeerConnection>> {
    pc = std::make_shared<FakePeerConnection>();
    pc->OnSetLocalDescription([p = pc.get()] {
      p->EmitLocalCandidate({"candidate:early", "0", 0});
    });
    return std::shared_ptr<PeerConnection>(pc);
  };
  auto s = make();
  auto sent = host.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0]["data"].contains("sdp"));
  EXPECT_EQ(sent[1]["data"]["candidate"]["candidate"], "candidate:early");
}

// A step of the set-up that fails ends it there: no later step runs, the
// connection is closed once, nothing reaches the server, and nothing the
// stack still reports afterwards does either.
TEST_F(SessionTest, AFailedSetUpStepStopsThereAndClosesTheConnection) {
  struct Case {
    const char* op;                     // the failing step; "factory": the connection is never made
    std::vector<std::string> channels;  // made before the failure
    bool track;                         // the video track was added
  };
  const Case kCases[] = {
      {"factory", {}, false},
      {"AddH264Track", {}, false},
      {"CreateDataChannel", {}, true},
      {"CreateOffer", {"ctl", "file"}, true},
      {"SetLocalDescription", {"ctl", "file"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.op);
    RecordingHost h;
    pc.reset();
    deps.makePeer = [&](const PeerConfig&) -> Result<std::shared_ptr<PeerConnection>> {
      if (std::string_view(c.op) == "factory") return fail("no peer");
      pc = std::make_shared<FakePeerConnection>();
      pc->FailNext(c.op, std::string("failed: ") + c.op);
      return std::shared_ptr<PeerConnection>(pc);
    };
    RtcSessionFactory f(deps);
    auto s = f.newSession(h, "s1", "x", {});
    ASSERT_FALSE(s);
    if (std::string_view(c.op) == "factory") {
      EXPECT_EQ(s.error().msg, "no peer");
      EXPECT_FALSE(pc);
    } else {
      EXPECT_EQ(s.error().msg, std::string("failed: ") + c.op);
      ASSERT_TRUE(pc);
      EXPECT_EQ(pc->closeCount(), 1);
      EXPECT_EQ(pc->channelLabels(), c.channels);
      EXPECT_EQ(pc->track() != nullptr, c.track);
      // The stack may still report from its own thread after the failure.
      pc->EmitLocalCandidate({"candidate:late", "0", 0});
      pc->SetState(PeerState::Failed);
    }
    EXPECT_TRUE(h.sent().empty());
    EXPECT_TRUE(h.ended().empty()) << h.ended().front();
    EXPECT_EQ(capState->With([](auto& st) { return st.created; }), 0);
  }
}

TEST_F(SessionTest, EarlyCandidatesWaitForTheAnswerInOrder) {
  auto s = make();
  auto cand = [](const char* n) {
    return json{{"candidate", {{"candidate", n}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
  };
  s->onSignal(cand("candidate:a"));
  s->onSignal(cand("candidate:b"));
  s->onSignal(json{{"candidate", {{"candidate", "bad"}, {"sdpMLineIndex", 70000}}}});  // dropped
  EXPECT_TRUE(pc->candidates().empty());

  pc->FailNext("SetRemoteDescription", "refused");
  test::LogCapture log;
  s->onSignal(json{{"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}});
  EXPECT_TRUE(log.Contains("remote sdp: refused"));
  EXPECT_TRUE(pc->candidates().empty());

  s->onSignal(json{{"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}});
  s->onSignal(cand("candidate:c"));
  // A text "sdp" is no description; the candidate beside it counts.
  s->onSignal(json{{"sdp", "v=0"}, {"candidate", {{"candidate", "candidate:d"}}}});
  auto got = pc->candidates();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].candidate, "candidate:a");
  EXPECT_EQ(got[1].candidate, "candidate:b");
  EXPECT_EQ(got[2].candidate, "candidate:c");
  EXPECT_EQ(got[3].candidate, "candidate:d");
  EXPECT_EQ(pc->remoteDescriptions().size(), 1u);
  s->end("host-closed", false);
}

TEST_F(SessionTest, OpenChannelSendsHelloThenVideoFlows) {
  auto s = make();
  ctl()->Open();
  auto msgs = ctlSent();
  ASSERT_FALSE(msgs.empty());
  json hello = msgs[0];
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["host"]["os"], "Linux");
  EXPECT_EQ(hello["screens"].size(), 2u);
  EXPECT_EQ(hello["screens"][0],
            json::parse(R"({"id":"screen:0","name":"Ekran 1","w":64,"h":48,"primary":true})"));
  EXPECT_EQ(hello["current"], "screen:0");
  EXPECT_EQ(hello["block"], json::parse(R"({"on":false,"error":null})"));
  EXPECT_EQ(hello["screenOk"], true);

  auto track = pc->track();
  for (int i = 0; i < 100 && track->samples().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(track->samples().empty());

  ctl()->ReceiveText(R"({"t":"screen","id":"screen:1"})");
  ctl()->ReceiveText(R"({"t":"screen","id":"nope"})");
  msgs = ctlSent();
  EXPECT_EQ(msgs.back(), json::parse(R"({"t":"screen-changed","current":"screen:1"})"));
  ctl()->ReceiveText(R"({"t":"chat","text":"<b>merhaba</b>"})");
  EXPECT_TRUE(host.ui_.WaitFor("Chat Ayşe <b>merhaba</b> 0"));
  s->end("host-closed", false);
}

// The viewer's reports reach the picture's rate (and the track's bound on
// resends), and the viewer is told what the picture fits into.
TEST_F(SessionTest, TheViewersReportsSetThePicturesRateAndTheViewerIsTold) {
  auto s = make();
  ctl()->Open();
  auto track = pc->track();
  ASSERT_TRUE(eventually([&] { return !track->samples().empty(); }));
  const int preset = findPreset("auto")->bitrate;
  ASSERT_TRUE(eventually([&] { return track->targetRate() == preset; }));  // it starts there
  track->Feedback({.loss = 0.5});  // half of it lost: a link far too slow
  ASSERT_TRUE(eventually([&] { return track->targetRate() < preset; }));
  seq->AdvanceBy(deps.linkEvery);
  json link;
  for (const json& m : ctlSent())
    if (m["t"] == "link") link = m;
  ASSERT_TRUE(link.is_object());
  EXPECT_LT(link["bps"].get<int>(), preset);
  EXPECT_EQ(link["reduced"], false);  // too small a screen to shrink
  EXPECT_EQ(link["w"], 64);
  EXPECT_EQ(link["h"], 48);
  EXPECT_TRUE(link["fps"].is_number());
  s->end("host-closed", false);
}

// Two ends at once (the connection fails while the host closes): the
// second returns only once the first is done with the host, which its
// caller may destroy right after.
TEST_F(SessionTest, ASecondEndWaitsUntilTheFirstIsDoneWithTheHost) {
  std::promise<void> releasing, letGo;
  std::shared_future<void> letGoF = letGo.get_future().share();
  deps.openDesktop = [&](SessionDeps::DesktopEvents) -> Result<std::shared_ptr<void>> {
    // The hold's release is where the first end is held up.
    return std::shared_ptr<void>(nullptr, [&releasing, letGoF](void*) {
      releasing.set_value();
      letGoF.wait();
    });
  };
  auto s = make();
  ASSERT_TRUE(s);
  ctl()->Open();
  std::thread first([&] { s->end("connection-failed", true); });
  releasing.get_future().wait();
  std::promise<size_t> endedSeen;
  auto endedSeenF = endedSeen.get_future();
  std::thread second([&] {
    s->end("host-closed", true);
    endedSeen.set_value(host.ended().size());
  });
  // Without the wait the second end comes back at once.
  (void)endedSeenF.wait_for(300ms);
  letGo.set_value();
  second.join();
  first.join();
  EXPECT_EQ(endedSeenF.get(), 1u) << "the second end returned while the first still ran";
  EXPECT_EQ(host.ended(), (std::vector<std::string>{"connection-failed"}));
}

TEST_F(SessionTest, EndRunsOnceAndClosesLater) {
  auto s = make();
  ctl()->Open();
  s->end("host-closed", true);
  s->end("remote", false);
  EXPECT_EQ(host.ended(), (std::vector<std::string>{"host-closed"}));
  EXPECT_EQ(ctlSent().back(), json::parse(R"({"t":"bye","reason":"host-closed"})"));
  EXPECT_EQ(host.sent().back(), json::parse(R"({"t":"bye","sid":"s1","reason":"host-closed"})"));
  seq->AdvanceBy(199ms);
  EXPECT_EQ(pc->closeCount(), 0);  // not at once: the "bye" must get out first
  seq->AdvanceBy(1ms);
  EXPECT_EQ(pc->closeCount(), 1);
  EXPECT_EQ(host.ended().size(), 1u);  // the close's own state change ends nothing again
}

// The threads of this process whose names start with prefix, by thread ID.
std::map<std::string, std::string> threadsNamed(const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) out[task.path().filename()] = name;
  }
  return out;
}

// The names of the threads with prefix that were not in `before`, once they
// are what the test expects or after a few seconds: a new thread names
// itself only once it runs. (Threads started from a session's thread inherit
// its name, so earlier tests can leave some behind; they are in `before`.)
std::vector<std::string> newThreadsNamed(const std::string& prefix,
                                         const std::map<std::string, std::string>& before,
                                         const std::vector<std::string>& want) {
  std::vector<std::string> got;
  for (int i = 0; i < 300; ++i) {
    got.clear();
    for (const auto& [tid, name] : threadsNamed(prefix))
      if (!before.contains(tid)) got.push_back(name);
    if (got == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

// Without a sequence given, each session gets a named thread of its own; it
// outlives the session record for the delayed close, and the factory joins
// it once the close has run (at the next session) or when it goes.
TEST_F(SessionTest, SessionThreadsAreNamedAndJoined) {
  using Names = std::vector<std::string>;
  deps.sequence = nullptr;
  deps.closeDelay = 0ms;
  const auto before = threadsNamed("qel-sess-");
  auto f = std::make_unique<RtcSessionFactory>(deps);
  auto first = *f->newSession(host, "s1", "x", {});
  auto firstPc = pc;
  EXPECT_EQ(newThreadsNamed("qel-sess-", before, {"qel-sess-1"}), Names{"qel-sess-1"});
  first->end("host-closed", false);
  first.reset();
  for (int i = 0; i < 300 && firstPc->closeCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(firstPc->closeCount(), 1);

  auto second = *f->newSession(host, "s2", "x", {});
  EXPECT_EQ(newThreadsNamed("qel-sess-", before, {"qel-sess-2"}), Names{"qel-sess-2"});
  second->end("host-closed", false);
  f.reset();
  EXPECT_EQ(newThreadsNamed("qel-sess-", before, {}), Names{});
}

TEST_F(SessionTest, GracePeriodAndStates) {
  struct Case {
    std::vector<PeerState> states;
    std::chrono::milliseconds wait;
    std::string reason;  // empty: the session lives on
    bool bye;
  } cases[] = {
      {{PeerState::Disconnected, PeerState::Connected}, 60s, "", false},
      {{PeerState::Connected, PeerState::Disconnected}, 14999ms, "", false},
      {{PeerState::Connected, PeerState::Disconnected}, 15s, "connection-lost", true},
      // A second "disconnected" starts the period afresh.
      {{PeerState::Disconnected, PeerState::Connecting, PeerState::Disconnected},
       14999ms,
       "",
       false},
      {{PeerState::Disconnected, PeerState::Failed}, 60s, "connection-failed", false},
      {{PeerState::Connected, PeerState::Closed}, 0ms, "connection-closed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reason << " after " << c.wait.count() << " ms");
    seq = std::make_shared<ManualSequence>(clock);
    RecordingHost h;
    RtcSessionFactory f(deps);
    auto s = *f.newSession(h, "s1", "x", {});
    for (size_t i = 0; i < c.states.size(); ++i) {
      if (i > 0) seq->AdvanceBy(1s);
      pc->SetState(c.states[i]);
    }
    seq->AdvanceBy(c.wait);  // counted from the last change
    if (c.reason.empty()) {
      EXPECT_TRUE(h.ended().empty()) << h.ended().front();
      s->end("host-closed", false);
      continue;
    }
    ASSERT_EQ(h.ended().size(), 1u);
    EXPECT_EQ(h.ended()[0], c.reason);
    EXPECT_EQ(!h.waitSent("bye", 0ms).is_null(), c.bye);
  }
}

TEST_F(SessionTest, PathReportedAfterConnecting) {
  auto s = make();
  pc->SetPath(CandidatePath{"relay", "tcp", "srflx"});
  test::LogCapture log;
  auto paths = [&] {
    size_t n = 0;
    for (auto& m : host.sent()) n += str(m, "t") == "path";
    return n;
  };
  pc->SetState(PeerState::Connected);
  seq->AdvanceBy(1499ms);
  EXPECT_EQ(paths(), 0u);
  seq->AdvanceBy(1ms);
  ASSERT_EQ(paths(), 1u);
  EXPECT_EQ(
      host.sent().back(),
      json::parse(R"({"t":"path","sid":"s1","local":"relay","relay":"tcp","remote":"srflx"})"));
  EXPECT_TRUE(log.Contains("bağlantı yolu: relay/tcp > srflx"));

  // Back from a short loss: reported again. Gone again before the report
  // is due: nothing.
  pc->SetState(PeerState::Disconnected);
  pc->SetState(PeerState::Connected);
  seq->AdvanceBy(1500ms);
  EXPECT_EQ(paths(), 2u);
  pc->SetState(PeerState::Disconnected);
  pc->SetState(PeerState::Connected);
  s->end("host-closed", false);
  seq->AdvanceBy(2s);
  EXPECT_EQ(paths(), 2u);
}

// Input goes to the dispatcher on the screen being shown; a change of screen
// and "release" let go of what is held; activity is logged, silence is not.
TEST_F(SessionTest, RemoteInputReachesTheDesktopOnTheShownScreen) {
  auto injector = std::make_unique<test::FakeInjector>();
  auto* inj = injector.get();
  deps.input = std::make_shared<Input>(std::move(injector));
  auto s = make();
  test::LogCapture log;
  ctl()->Open();
  EXPECT_EQ(ctlSent()[0]["inputOk"], true);
  EXPECT_TRUE(log.Contains("girdi hazır=true"));

  ctl()->ReceiveText(R"({"t":"mm","x":0.5,"y":0.5})");
  ctl()->ReceiveText(R"({"t":"kd","c":"KeyA"})");
  ctl()->ReceiveText(R"({"t":"MM","x":0,"y":0})");    // not an input type
  ctl()->ReceiveText(R"({"t":"mm","x":"1","y":0})");  // does not decode
  EXPECT_EQ(inj->Take(), (std::vector<std::string>{"move 32 24", "key KeyA down"}));
  ctl()->ReceiveText(R"({"t":"screen","id":"screen:1"})");
  EXPECT_EQ(inj->Take(), (std::vector<std::string>{"key KeyA up"}));
  ctl()->ReceiveText(R"({"t":"mm","x":0,"y":0})");
  EXPECT_EQ(inj->Take(), (std::vector<std::string>{"move 2000 0"}));
  auto inputLines = [&] {
    auto all = log.lines();
    return std::count_if(all.begin(), all.end(), [](const std::string& l) {
      return l.find("girdi: ") != std::string::npos;
    });
  };
  seq->AdvanceBy(2999ms);
  EXPECT_EQ(inputLines(), 0);
  seq->AdvanceBy(1ms);
  EXPECT_TRUE(log.Contains("girdi: 3 olay, 0 reddedildi ()"));
  seq->AdvanceBy(9s);  // no input, no line
  EXPECT_EQ(inputLines(), 1);
  s->end("host-closed", false);
}

// What the viewer still holds at the end is let go while the desktop's hold
// stands: a compositor's remote-desktop session stopped first takes its
// devices away, and an application never sees a held button come up.
TEST_F(SessionTest, HeldInputIsLetGoBeforeTheDesktopHold) {
  auto injector = std::make_unique<test::FakeInjector>();
  auto* inj = injector.get();
  deps.input = std::make_shared<Input>(std::move(injector));
  std::vector<std::string> atRelease;
  deps.openDesktop = [&](SessionDeps::DesktopEvents) -> Result<std::shared_ptr<void>> {
    return std::shared_ptr<void>(nullptr, [&atRelease, inj](void*) { atRelease = inj->Take(); });
  };
  auto s = make();
  ASSERT_TRUE(s);
  ctl()->Open();
  ctl()->ReceiveText(R"({"t":"kd","c":"ShiftRight"})");
  ctl()->ReceiveText(R"({"t":"md","b":2})");
  ctl()->ReceiveText(R"({"t":"bye"})");
  EXPECT_EQ(atRelease, (std::vector<std::string>{"key ShiftRight down", "button 2 down",
                                                 "key ShiftRight up", "button 2 up"}));
}

// The clipboards follow each other once the control channel is open, until
// the viewer switches it off.
TEST_F(SessionTest, ClipboardFollowsTheViewerBothWays) {
  auto s = make();
  ctl()->Open();
  auto waitClip = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      for (auto& m : ctlSent())
        if (m == json{{"t", "clip"}, {"text", text}}) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // The synchroniser starts on its own task and takes what the clipboard
  // holds as known: a copy before that would never count as a change.
  for (int i = 0; i < 500 && clipboard->reads() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(clipboard->reads(), 0);
  clipboard->CopyText("yerel");
  EXPECT_TRUE(waitClip("yerel"));
  ctl()->ReceiveText(R"({"t":"clip","text":"uzak"})");
  std::vector<test::FakeClipboard::Write> writes;
  for (int i = 0; i < 200 && writes.empty(); ++i) {
    writes = clipboard->TakeWrites();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(writes, (std::vector<test::FakeClipboard::Write>{"text:uzak"}));
  ctl()->ReceiveText(R"({"t":"clip-mode","on":"true"})");  // not the boolean: off
  clipboard->CopyText("gizli");
  EXPECT_FALSE(waitClip("gizli"));  // two seconds without it
  s->end("host-closed", false);
}

// Clipboard writes wait on the desktop, so they queue on the blocking pool;
// a viewer that floods "clip" messages while the pool is busy loses the
// excess instead of growing the queue (or the threads).
TEST_F(SessionTest, ClipboardFloodIsBounded) {
  auto pool = std::make_shared<BlockingPool>("test-desktop", 1, 2);
  deps.blocking = pool;
  auto s = make();
  ctl()->Open();
  // Runs after everything posted before it (one thread, in order).
  auto drained = [&] {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    for (int i = 0; i < 300 && !pool->TryPost([done] { done->set_value(); }); ++i)
      std::this_thread::sleep_for(10ms);
    return f.wait_for(5s) == std::future_status::ready;
  };
  ASSERT_TRUE(drained());  // the synchroniser has started

  // The pool's one thread waits at a gate, so the queue is empty and the
  // thread busy while the messages arrive.
  std::promise<void> gate, atGate;
  ASSERT_TRUE(pool->TryPost([g = gate.get_future().share(), &atGate] {
    atGate.set_value();
    g.wait();
  }));
  ASSERT_EQ(atGate.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 10; ++i)
    ctl()->ReceiveText(dumpJSON(json{{"t", "clip"}, {"text", "t" + std::to_string(i)}}));
  gate.set_value();
  ASSERT_TRUE(drained());
  EXPECT_EQ(clipboard->TakeWrites(),
            (std::vector<test::FakeClipboard::Write>{"text:t0", "text:t1"}));
  s->end("host-closed", false);
}

// The synchroniser starts on the blocking pool after "hello", so the
// viewer's first "clip-mode" or "clip" can come before it exists; neither
// is lost.
TEST_F(SessionTest, ClipboardMessagesBeforeTheSynchroniserCount) {
  struct Case {
    const char* name;
    std::vector<std::string> early, late;
    std::vector<test::FakeClipboard::Write> writes;
  } const kCases[] = {
      {"mode off stays off",
       {R"({"t":"clip-mode","on":false})"},
       {R"({"t":"clip","text":"b"})"},
       {}},
      {"newest early content is written",
       {R"({"t":"clip","text":"a1"})", R"({"t":"clip","text":"a2"})"},
       {},
       {"text:a2"}},
      {"mode off then on",
       {R"({"t":"clip-mode"})", R"({"t":"clip-mode","on":true})"},
       {R"({"t":"clip","text":"b"})"},
       {"text:b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<BlockingPool>("test-desktop", 1, 8);
    deps.blocking = pool;
    // Runs after everything posted before it (one thread, in order).
    auto drained = [&] {
      auto done = std::make_shared<std::promise<void>>();
      auto f = done->get_future();
      EXPECT_TRUE(pool->TryPost([done] { done->set_value(); }));
      return f.wait_for(5s) == std::future_status::ready;
    };
    // The pool's one thread waits at a gate, so the synchroniser's start
    // queues behind it while the early messages arrive.
    std::promise<void> gate;
    ASSERT_TRUE(pool->TryPost([g = gate.get_future().share()] { g.wait(); }));
    auto s = make();
    ctl()->Open();
    for (const auto& m : c.early) ctl()->ReceiveText(m);
    gate.set_value();
    ASSERT_TRUE(drained());
    for (const auto& m : c.late) ctl()->ReceiveText(m);
    ASSERT_TRUE(drained());
    EXPECT_EQ(clipboard->TakeWrites(), c.writes);
    s->end("host-closed", false);
  }
}

TEST_F(SessionTest, LongMessagesGoInPiecesAndComeBackWhole) {
  auto s = make();
  ctl()->Open();
  size_t before = ctl()->sent().size();
  std::string longText(70000, 'x');
  s->send(json{{"t", "chat"}, {"text", longText}});
  auto sent = ctlSent();
  ASSERT_EQ(sent.size() - before, 2u);
  EXPECT_EQ(sent[before]["t"], "~part");
  EXPECT_EQ(sent[before]["n"], 2);

  // Two messages whose pieces interleave, each reassembled under its id.
  auto pieceMsg = [](int id, int i, int n, const std::string& d) {
    return dumpJSON(json{{"t", "~part"}, {"id", id}, {"i", i}, {"n", n}, {"d", d}});
  };
  std::string a = R"({"t":"chat","text":"birinci"})", b = R"({"t":"chat","text":"ikinci"})";
  ctl()->ReceiveText(pieceMsg(1, 0, 2, a.substr(0, 10)));
  ctl()->ReceiveText(pieceMsg(2, 0, 2, b.substr(0, 5)));
  ctl()->ReceiveText(pieceMsg(2, 1, 2, b.substr(5)));
  ctl()->ReceiveText(pieceMsg(1, 1, 2, a.substr(10)));
  EXPECT_TRUE(host.ui_.WaitFor("Chat Ayşe ikinci 0"));
  EXPECT_TRUE(host.ui_.WaitFor("Chat Ayşe birinci 0"));
  s->end("host-closed", false);
}

TEST_F(SessionTest, ViewerByeEndsWithoutReply) {
  auto s = make();
  ctl()->Open();
  size_t before = ctl()->sent().size();
  ctl()->ReceiveText(R"({"t":"bye","reason":"whatever"})");
  EXPECT_EQ(host.ended(), (std::vector<std::string>{"remote"}));
  EXPECT_EQ(ctl()->sent().size(), before);
  EXPECT_TRUE(host.waitSent("bye", 0ms).is_null());
}

TEST_F(SessionTest, KeyFrameRequestReachesThePipeline) {
  auto s = make();
  ctl()->Open();
  auto track = pc->track();
  auto until = [&](auto pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return pred();
  };
  // Pictures after the stream's first (an IDR of its own), so that only the
  // request can bring the next one.
  ASSERT_TRUE(until([&] { return track->samples().size() >= 3; }));
  const size_t n = track->samples().size();
  track->RequestKeyFrame();
  auto idrAfter = [&] {
    auto samples = track->samples();
    for (size_t i = n; i < samples.size(); ++i)
      if (test::isIdr(samples[i].data)) return true;
    return false;
  };
  EXPECT_TRUE(until(idrAfter));
  s->end("host-closed", false);
}

}  // namespace
}  // namespace qel

#include "session/session.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_capturer.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/fake_injector.h"
#include "tests/support/fake_peer.h"
#include "tests/support/fake_ui.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::FakePeerConnection;

// The Host's side of a session: records what goes to the server and the
// end reports.
class RecordingHost : public SessionHost {
 public:
  bool sendSignal(const json& msg) override {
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
    deps.grace = 300ms;
    deps.pathDelay = 50ms;
    deps.closeDelay = 100ms;
  }

  std::shared_ptr<Session> make(std::vector<IceServer> ice = {}) {
    RtcSessionFactory f(deps);
    auto s = f.newSession(host, "s1", "Ayşe", ice);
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
};

TEST_F(SessionTest, NoScreenMeansNoConnection) {
  screens.clear();
  RtcSessionFactory f(deps);
  auto s = f.newSession(host, "s1", "x", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "ekran bulunamadı");
  EXPECT_EQ(peersMade, 0);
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

TEST_F(SessionTest, FailedStepClosesTheConnection) {
  deps.makePeer = [this](const PeerConfig&) -> Result<std::shared_ptr<PeerConnection>> {
    pc = std::make_shared<FakePeerConnection>();
    pc->FailNext("CreateOffer", "no offer");
    return std::shared_ptr<PeerConnection>(pc);
  };
  RtcSessionFactory f(deps);
  auto s = f.newSession(host, "s1", "x", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "no offer");
  EXPECT_EQ(pc->closeCount(), 1);
  EXPECT_TRUE(host.sent().empty());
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
  EXPECT_TRUE(log.contains("remote sdp: refused"));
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
  EXPECT_TRUE(host.ui_.waitFor("Chat Ayşe <b>merhaba</b> 0"));
  s->end("host-closed", false);
}

TEST_F(SessionTest, EndRunsOnceAndClosesLater) {
  auto s = make();
  ctl()->Open();
  s->end("host-closed", true);
  s->end("remote", false);
  EXPECT_EQ(host.ended(), (std::vector<std::string>{"host-closed"}));
  EXPECT_EQ(ctlSent().back(), json::parse(R"({"t":"bye","reason":"host-closed"})"));
  EXPECT_EQ(host.sent().back(), json::parse(R"({"t":"bye","sid":"s1","reason":"host-closed"})"));
  EXPECT_EQ(pc->closeCount(), 0);  // not at once
  for (int i = 0; i < 100 && pc->closeCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pc->closeCount(), 1);
  EXPECT_EQ(host.ended().size(), 1u);  // the close's own state change ends nothing again
}

TEST_F(SessionTest, GracePeriodAndStates) {
  struct Case {
    std::vector<PeerState> states;
    std::chrono::milliseconds wait;
    std::string reason;  // empty: the session lives on
    bool bye;
  } cases[] = {
      {{PeerState::Connected, PeerState::Disconnected, PeerState::Connected}, 500ms, "", false},
      {{PeerState::Connected, PeerState::Disconnected}, 600ms, "connection-lost", true},
      {{PeerState::Disconnected, PeerState::Failed}, 0ms, "connection-failed", false},
      {{PeerState::Connected, PeerState::Closed}, 0ms, "connection-closed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    RecordingHost h;
    RtcSessionFactory f(deps);
    auto s = *f.newSession(h, "s1", "x", {});
    for (auto st : c.states) pc->SetState(st);
    std::this_thread::sleep_for(c.wait);
    if (c.reason.empty()) {
      EXPECT_TRUE(h.ended().empty());
      s->end("host-closed", false);
      continue;
    }
    ASSERT_TRUE(h.waitEnded());
    EXPECT_EQ(h.ended()[0], c.reason);
    EXPECT_EQ(!h.waitSent("bye", 0ms).is_null(), c.bye);
  }
}

TEST_F(SessionTest, PathReportedAfterConnecting) {
  auto s = make();
  pc->SetPath(CandidatePath{"relay", "tcp", "srflx"});
  test::LogCapture log;
  pc->SetState(PeerState::Connected);
  json path = host.waitSent("path");
  EXPECT_EQ(path, json::parse(
                      R"({"t":"path","sid":"s1","local":"relay","relay":"tcp","remote":"srflx"})"));
  EXPECT_TRUE(log.contains("bağlantı yolu: relay/tcp > srflx"));
  s->end("host-closed", false);
}

// Input goes to the dispatcher on the screen being shown; a change of screen
// and "release" let go of what is held; activity is logged, silence is not.
TEST_F(SessionTest, RemoteInputReachesTheDesktopOnTheShownScreen) {
  auto injector = std::make_unique<test::FakeInjector>();
  auto* inj = injector.get();
  deps.input = std::make_shared<Input>(std::move(injector));
  deps.inputLogEvery = 100ms;
  auto s = make();
  test::LogCapture log;
  ctl()->Open();
  EXPECT_EQ(ctlSent()[0]["inputOk"], true);
  EXPECT_TRUE(log.contains("girdi hazır=true"));

  ctl()->ReceiveText(R"({"t":"mm","x":0.5,"y":0.5})");
  ctl()->ReceiveText(R"({"t":"kd","c":"KeyA"})");
  ctl()->ReceiveText(R"({"t":"MM","x":0,"y":0})");    // not an input type
  ctl()->ReceiveText(R"({"t":"mm","x":"1","y":0})");  // does not decode
  EXPECT_EQ(inj->take(), (std::vector<std::string>{"move 32 24", "key KeyA down"}));
  ctl()->ReceiveText(R"({"t":"screen","id":"screen:1"})");
  EXPECT_EQ(inj->take(), (std::vector<std::string>{"key KeyA up"}));
  ctl()->ReceiveText(R"({"t":"mm","x":0,"y":0})");
  EXPECT_EQ(inj->take(), (std::vector<std::string>{"move 2000 0"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(log.contains("girdi: "));
  s->end("host-closed", false);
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
  std::this_thread::sleep_for(100ms);  // the synchroniser starts on its own task
  clipboard->copyText("yerel");
  EXPECT_TRUE(waitClip("yerel"));
  ctl()->ReceiveText(R"({"t":"clip","text":"uzak"})");
  std::vector<test::FakeClipboard::Write> writes;
  for (int i = 0; i < 200 && writes.empty(); ++i) {
    writes = clipboard->takeWrites();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(writes, (std::vector<test::FakeClipboard::Write>{"text:uzak"}));
  ctl()->ReceiveText(R"({"t":"clip-mode","on":"true"})");  // not the boolean: off
  clipboard->copyText("gizli");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(waitClip("gizli"));
  s->end("host-closed", false);
}

TEST(SplitTest, PiecesRespectCharacters) {
  EXPECT_EQ(splitUTF8(std::string(60000, 'a'), 60000).size(), 1u);
  auto two = splitUTF8(std::string(60001, 'a'), 60000);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "a");
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "ğ€";  // 2- and 3-byte characters
  auto pieces = splitUTF8(text, 60000);
  std::string joined;
  for (auto& p : pieces) {
    EXPECT_LE(p.size(), 60000u);
    EXPECT_NE(static_cast<unsigned char>(p[0]) & 0xC0, 0x80);  // starts a character
    joined += p;
  }
  EXPECT_EQ(joined, text);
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
  EXPECT_TRUE(host.ui_.waitFor("Chat Ayşe ikinci 0"));
  EXPECT_TRUE(host.ui_.waitFor("Chat Ayşe birinci 0"));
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
  for (int i = 0; i < 100 && track->samples().size() < 3; ++i) std::this_thread::sleep_for(20ms);
  size_t n = track->samples().size();
  track->RequestKeyFrame();
  for (int i = 0; i < 100 && track->samples().size() < n + 3; ++i)
    std::this_thread::sleep_for(20ms);
  // An IDR picture starts with an SPS (NAL type 7) in the Annex B stream.
  auto isIdr = [](const std::vector<uint8_t>& d) {
    for (size_t i = 0; i + 4 < d.size(); ++i)
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 7) return true;
    return false;
  };
  auto samples = track->samples();
  bool idrAfter = false;
  for (size_t i = n; i < samples.size(); ++i) idrAfter = idrAfter || isIdr(samples[i].data);
  EXPECT_TRUE(idrAfter);
  s->end("host-closed", false);
}

}  // namespace
}  // namespace qel

#include "signaling/host.h"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "shell/host_config.h"
#include "shell/passwords.h"
#include "shell/settings.h"
#include "shell/version.h"
#include "signaling/protocol.h"
#include "tests/support/broken_random.h"
#include "tests/support/fake_input.h"
#include "tests/support/fake_session.h"
#include "tests/support/fake_signal.h"
#include "tests/support/fake_ui.h"
#include "tests/support/fake_updater.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_sequence.h"
#include "tests/support/temp_dir.h"
#include "ui/file_picker.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fake window records each call as one string, the method's name followed by its arguments, so
// these constants are compared with whole recorded calls.
constexpr const char* kReady = "SetStatus ok Hazır — bağlantı bekleniyor";
constexpr const char* kUnreachable = "SetStatus err Sunucuya ulaşılamıyor — yeniden deneniyor…";
constexpr const char* kInSession = "SetStatus ok Oturum açık";
constexpr const char* kSecret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";

// Answers at once with the preset list; an empty list stands for a cancelled dialog. The recorded
// titles show whether the dialog was opened at all.
class FakePicker : public FilePicker {
 public:
  std::vector<std::string> PickFiles(const std::string& title) override {
    titles.push_back(title);
    return files;
  }
  std::vector<std::string> files;
  std::vector<std::string> titles;
};

class HostTest : public ::testing::Test {
 protected:
  void make(Settings s = Settings{"111222333", kSecret}, bool withSessions = true) {
    HostDeps d;
    if (withSessions) d.sessions = sessions;
    d.input = input;
    d.updater = updater;
    d.picker = picker;
    d.keepAwake = [this](bool on) {
      {
        std::lock_guard lock(mu);
        awake.push_back(on);
      }
      if (onAwake) onAwake(on);
    };
    d.makeSignal = [this](const std::string& url) {
      auto f = std::make_unique<test::FakeSignal>();
      sig = f.get();
      signalURL = url;
      return f;
    };
    d.firstPassword = [this] { return pw; };
    d.clock = &clock;
    sessions->clock = [this] { return now(); };
    host = std::make_unique<Host>(std::move(s), ui, std::move(d));
  }

  Clock::time_point now() { return clock.Now(); }
  void advance(std::chrono::seconds d) { clock.Advance(d); }
  std::vector<bool> awakeCalls() {
    std::lock_guard lock(mu);
    return awake;
  }

  void incoming(const std::string& sid, const std::string& tech = "t1",
                const std::string& name = "Ayşe") {
    host->onMessage(
        json{{"t", "incoming"}, {"sid", sid}, {"from", {{"name", name}, {"tech", tech}}}});
  }
  // The nonce of the last challenge for sid, empty when none was sent.
  std::string nonceFor(const std::string& sid) {
    // Each match overwrites the one before, so a repeated sid yields its newest nonce. The
    // messages stay recorded even after the Host has dropped the challenge, which lets tests send
    // a right proof for a forgotten one.
    std::string n;
    for (const auto& m : sig->sent("challenge"))
      if (m["sid"] == sid) n = m["nonce"];
    return n;
  }
  // The proof is taken as JSON rather than a string so that tests can also send a number or null.
  void auth(const std::string& sid, const json& proof, const json& ice = json::array()) {
    host->onMessage(json{{"t", "auth"}, {"sid", sid}, {"proof", proof}, {"iceServers", ice}});
  }
  // A proof binds the password to both nonce and sid. If no challenge went out, the nonce is empty
  // and the proof is computed over that.
  void authWith(const std::string& sid, const std::string& password) {
    auth(sid, proto::proof(password, nonceFor(sid), sid));
  }
  // The auth-results sent for sid, as "ok" or the refusal reason.
  std::vector<std::string> results(const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& m : sig->sent("auth-result"))
      if (m["sid"] == sid) out.push_back(m["ok"] == true ? "ok" : m.value("reason", "?"));
    return out;
  }
  // Runs the whole handshake. The sid is compared because a refused viewer leaves the previous
  // session as the factory's last one; null then tells the caller that no session was made for
  // this sid. It proves pw, not the Host's present password, so the two must match.
  std::shared_ptr<test::FakeSession> login(const std::string& sid, const std::string& tech = "t1",
                                           const std::string& name = "Ayşe") {
    incoming(sid, tech, name);
    authWith(sid, pw);
    auto s = sessions->last();
    return s && s->sid() == sid ? s : nullptr;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& m : sig->sent()) out.push_back(m.value("t", ""));
    return out;
  }

  std::mutex mu;
  ManualClock clock;
  std::vector<bool> awake;
  std::function<void(bool)> onAwake;  // runs inside the Host's keepAwake, after it is recorded

  // The Host reads this when it is constructed. Changing it afterwards alters only what the test's
  // viewers prove.
  std::string pw = "kiraz42";
  test::FakeUI ui;
  std::shared_ptr<test::FakeSessionFactory> sessions = std::make_shared<test::FakeSessionFactory>();
  std::shared_ptr<test::FakeInput> input = std::make_shared<test::FakeInput>();
  std::shared_ptr<test::FakeUpdater> updater = std::make_shared<test::FakeUpdater>();
  std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
  test::FakeSignal* sig = nullptr;  // owned by host
  std::string signalURL;
  // Declared last so that it is destroyed first: the Host refers to the window and the clock
  // above, and its hooks capture the fixture.
  std::unique_ptr<Host> host;
};

TEST_F(HostTest, StartShowsIdentityThenRunsSignalingAndUpdates) {
  make();
  host->Start();
  auto calls = ui.calls();
  // These three calls are made before the threads start, so their order is fixed; later ones are
  // not looked at.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "SetID 111222333");
  EXPECT_EQ(calls[1], "SetPassword kiraz42");
  EXPECT_EQ(calls[2], "SetStatus warn Sunucuya bağlanılıyor…");
  EXPECT_EQ(updater->calls(), std::vector<std::string>{"updateLoop"});
  Sequence* updates = updater->sequence();
  ASSERT_NE(updates, nullptr);
  EXPECT_EQ(updates->Name(), "qel-update");
  // Scheduled six hours ahead so that it is surely still waiting when the Host goes. The Host owns
  // this sequence, so after the reset only the handle may be used, not the pointer.
  TaskHandle check = updates->PostDelayed(std::chrono::hours(6), [] {});
  host.reset();  // stops signaling and the update schedule; must not hang
  EXPECT_FALSE(check.Pending());
}

// An empty ID must still be sent as an empty string, not left out. Each round's make() brings a
// fresh connection, so exactly one hello is expected both times.
TEST_F(HostTest, HelloHostNamesThisDeviceAndSystem) {
  for (const std::string id : {"111222333", ""}) {
    SCOPED_TRACE(id);
    make(Settings{id, kSecret});
    host->onOpen();
    auto hello = sig->sent("hello-host");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0], json({{"t", "hello-host"},
                              {"deviceId", id},
                              {"deviceSecret", kSecret},
                              {"name", hostName()},
                              {"os", "Linux"},
                              {"platform", "linux"},
                              {"version", "1.5.9-lite"}}));
    EXPECT_TRUE(ui.calls().empty());  // the status waits for "registered"
  }
}

// After Stop no reconnect follows, so a status that promises a retry would be false.
TEST_F(HostTest, LostConnectionShowsUnreachableUnlessStopped) {
  make();
  host->onClose();
  EXPECT_EQ(ui.last(), kUnreachable);
  ui.Clear();
  sig->Stop();
  host->onClose();
  EXPECT_TRUE(ui.calls().empty());
}

// Through the real settings file and handoff file of a fresh settings
// directory.
TEST_F(HostTest, RegisteredStoresTheIDAndShowsReady) {
  // Points the settings directory at a temporary one, so that the real files of the user running
  // the tests are neither read nor overwritten.
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  test::ScopedEnv multi("QEL_MULTI", nullptr);
  test::ScopedEnv debug("QEL_DEBUG", "1");
  char arg0[] = "temrik-lite";
  char* argv[] = {arg0, nullptr};
  Settings s = loadSettings(1, argv).value();
  const std::string path = settingsPath();
  {
    // The handoff expires 60000 ms from now, which leaves it valid when the Host reads it below.
    std::ofstream(handoffPath()) << R"({"password":"Işık 42","until":)" << (unixMillis() + 60000)
                                 << "}";
  }
  // Built by hand because make() sets firstPassword, which would bypass the handoff file. The
  // pieces left empty are filled in by the Host.
  HostDeps d;
  d.sessions = sessions;
  d.makeSignal = [this](const std::string&) {
    auto f = std::make_unique<test::FakeSignal>();
    sig = f.get();
    return f;
  };
  test::LogCapture log;
  host = std::make_unique<Host>(s, ui, std::move(d));
  EXPECT_EQ(host->password(), "Işık 42");  // the handed-over password wins

  // Gives "?" when the file does not parse, so that a damaged file cannot pass for a stored empty
  // ID.
  auto readID = [&] {
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto j = parseJSON(text);
    return j ? str(*j, "deviceId") : std::string("?");
  };
  host->onMessage(json{{"t", "registered"}, {"id", "987654321"}});
  EXPECT_EQ(host->id(), "987654321");
  EXPECT_EQ(readID(), "987654321");
  EXPECT_EQ(ui.calls(), (std::vector<std::string>{"SetID 987654321", kReady}));
  EXPECT_TRUE(log.Contains("DEBUG kayıt id=987654321"));

  host->onMessage(json{{"t", "registered"}});  // no "id": empty, and saved so
  EXPECT_EQ(readID(), "");
  EXPECT_EQ(ui.calls()[2], "SetID ");
  // Only the first word of the password is searched for, so a partly logged password would be
  // caught too.
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find("Işık"), std::string::npos) << l;
    EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
  }
}

// A reconnect in the middle of a session registers again. Showing "ready" then would hide that a
// session is open, so only the ID is refreshed. The unset debug variable also checks that the
// registration line is logged on request only.
TEST_F(HostTest, RegisteredDuringASessionKeepsTheSessionStatus) {
  test::ScopedEnv debug("QEL_DEBUG", nullptr);
  test::LogCapture log;
  make();
  ASSERT_TRUE(login("s1"));
  ui.Clear();
  host->onMessage(json{{"t", "registered"}, {"id", "111222333"}});
  EXPECT_EQ(ui.calls(), std::vector<std::string>{"SetID 111222333"});
  EXPECT_FALSE(log.Contains("DEBUG"));
}

// 32 hex digits are 16 random bytes.
TEST_F(HostTest, EveryChallengeHasAFreshNonce) {
  make();
  incoming("a");
  incoming("b");
  const std::string na = nonceFor("a"), nb = nonceFor("b");
  EXPECT_TRUE(std::regex_match(na, std::regex("[0-9a-f]{32}"))) << na;
  EXPECT_NE(na, nb);
}

// The Host accepts a proof made from the password as shown or from its normal form: for "Işık 42"
// that is "isik42", in lower case, with plain letters and no space. A proof that is no string at
// all counts as a wrong password and gets a reply, instead of being ignored.
TEST_F(HostTest, ProofIsCheckedAgainstThePasswordAndItsNormalForm) {
  struct Case {
    const char* name;
    std::string password;
    // Makes the proof from the right nonce and sid.
    std::function<json(const std::string& nonce, const std::string& sid)> proof;
    const char* want;
  } cases[] = {
      {"as shown", "kiraz42", [](auto& n, auto& s) { return proto::proof("kiraz42", n, s); }, "ok"},
      {"handoff as shown", "Işık 42",
       [](auto& n, auto& s) { return proto::proof("Işık 42", n, s); }, "ok"},
      {"handoff normalised", "Işık 42",
       [](auto& n, auto& s) { return proto::proof("isik42", n, s); }, "ok"},
      {"uppercase hex", "kiraz42",
       [](auto& n, auto& s) {
         // The right digest in upper case is refused: the comparison does not fold case.
         std::string p = proto::proof("kiraz42", n, s);
         for (auto& c : p) c = static_cast<char>(std::toupper(c));
         return p;
       },
       "bad-password"},
      {"number", "kiraz42", [](auto&, auto&) { return json(12345); }, "bad-password"},
      {"missing", "kiraz42", [](auto&, auto&) { return json(); }, "bad-password"},
      {"wrong password", "kiraz42", [](auto& n, auto& s) { return proto::proof("kiraz43", n, s); },
       "bad-password"},
      {"other nonce", "kiraz42",
       [](auto&, auto& s) { return proto::proof("kiraz42", std::string(32, '0'), s); },
       "bad-password"},
      {"truncated", "kiraz42",
       [](auto& n, auto& s) { return proto::proof("kiraz42", n, s).substr(0, 63); },
       "bad-password"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Set before make(), since the Host takes its first password while it is constructed.
    pw = tc.password;
    make();
    incoming("s1");
    auth("s1", tc.proof(nonceFor("s1"), "s1"));
    EXPECT_EQ(results("s1"), std::vector<std::string>{tc.want});
    EXPECT_EQ(sessions->made().size(), std::string(tc.want) == "ok" ? 1u : 0u);
    // A new factory makes the count of sessions start at zero for the next case; the next make()
    // passes it on.
    sessions = std::make_shared<test::FakeSessionFactory>();
  }
}

TEST_F(HostTest, AcceptedViewerGetsASession) {
  make();
  incoming("s1", "t1", "Ayşe");
  // Four entries go in and two come out. The number 7 is dropped from the second entry's addresses
  // while the entry itself stays; the entry without addresses and the bare string are dropped
  // whole.
  const json ice = json::parse(R"([{"urls":"stun:stun.example:3478"},
      {"urls":["turn:turn.example:3478?transport=udp", 7],"username":"u","credential":"c"},
      {"urls":[]}, "x"])");
  auth("s1", proto::proof(pw, nonceFor("s1"), "s1"), ice);
  EXPECT_EQ(results("s1"), std::vector<std::string>{"ok"});
  auto s = sessions->last();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->peer(), "Ayşe");
  ASSERT_EQ(s->ice().size(), 2u);
  EXPECT_EQ(s->ice()[1], (IceServer{{"turn:turn.example:3478?transport=udp"}, "u", "c"}));
  EXPECT_EQ(host->currentSession().get(), s.get());
  EXPECT_EQ(awakeCalls(), std::vector<bool>{true});
  auto calls = ui.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "SessionStarted Ayşe");
  EXPECT_EQ(calls.back(), kInSession);

  // Without "from" the viewer is shown by a generic name.
  make();
  // Also the case of a viewer without a technician identifier, who is still let in when no session
  // runs.
  host->onMessage(json{{"t", "incoming"}, {"sid", "s2"}});
  authWith("s2", pw);
  ASSERT_TRUE(sessions->last());
  EXPECT_EQ(sessions->last()->peer(), "Destek uzmanı");
}

// The first answer uses the challenge up, right or wrong. Otherwise one challenge would allow any
// number of guesses. An answer for a sid that was never challenged gets no reply at all.
TEST_F(HostTest, EachChallengeIsAnsweredOnce) {
  make();
  incoming("s1");
  const std::string nonce = nonceFor("s1");
  auth("s1", proto::proof("wrong", nonce, "s1"));
  auth("s1", proto::proof(pw, nonce, "s1"));  // the right proof, too late
  EXPECT_EQ(results("s1"), std::vector<std::string>{"bad-password"});
  auth("never", proto::proof(pw, nonce, "never"));
  EXPECT_TRUE(results("never").empty());
  EXPECT_TRUE(sessions->made().empty());
}

// The viewer is turned away already at "incoming", before a challenge is made, so nothing is
// stored that a later "auth" could use.
TEST_F(HostTest, BusyWhileAConnectedSessionOfAnotherTechnicianRuns) {
  make();
  auto s = login("s1", "t1");
  ASSERT_TRUE(s);
  s->connected_ = true;
  sig->Clear();
  incoming("s2", "t2");
  EXPECT_EQ(results("s2"), std::vector<std::string>{"busy"});
  EXPECT_EQ(nonceFor("s2"), "");
  auth("s2", proto::proof(pw, "", "s2"));  // no challenge stored: no reply
  EXPECT_EQ(results("s2").size(), 1u);
  incoming("s3", "");  // an empty identifier never matches
  EXPECT_EQ(results("s3"), std::vector<std::string>{"busy"});
  EXPECT_FALSE(s->ended());
}

TEST_F(HostTest, SameTechnicianTakesOverAndTheOldViewerHearsFirst) {
  make();
  auto old = login("s1", "t1");
  ASSERT_TRUE(old);
  old->connected_ = true;
  sig->Clear();
  ui.Clear();
  // The old session is connected, yet the viewer is let in because the technician identifier is
  // the same.
  auto fresh = login("s2", "t1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(old->ends(), std::vector<std::string>{"replaced notify"});
  // On the wire: challenge, then "bye" for the old sid, then the new result.
  auto sent = sig->sent();
  // The old viewer's "bye" has to precede the new "ok".
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], json({{"t", "bye"}, {"sid", "s1"}, {"reason", "replaced"}}));
  EXPECT_EQ(sent[2], json({{"t", "auth-result"}, {"sid", "s2"}, {"ok", true}}));
  EXPECT_EQ(host->currentSession().get(), fresh.get());
  // A zero wait only looks at what is recorded already; the end of the old session is reported
  // before the login returns.
  EXPECT_TRUE(ui.WaitFor("SessionEnded replaced", 0ms));
  EXPECT_EQ(ui.last(), kInSession);
  // No update may start in the gap between the two sessions.
  EXPECT_EQ(updater->calls(), std::vector<std::string>{"autoUpdate busy=1"});
}

// At exactly 20 seconds the session is still protected; at 21 another technician gets a challenge.
// A challenge is no promise, however: the same rule is applied again when the proof arrives.
TEST_F(HostTest, UnconnectedSessionIsProtectedForItsFirstTwentySeconds) {
  make();
  auto s = login("s1", "t1");
  ASSERT_TRUE(s);
  advance(20s);
  incoming("s2", "t2");
  EXPECT_EQ(results("s2"), std::vector<std::string>{"busy"});
  advance(1s);
  incoming("s3", "t2");
  EXPECT_NE(nonceFor("s3"), "");
  // The rule is asked again at "auth": the session connected meanwhile.
  s->connected_ = true;
  authWith("s3", pw);
  EXPECT_EQ(results("s3"), std::vector<std::string>{"busy"});
  EXPECT_FALSE(s->ended());
  // And once it is disconnected again, the old one can be taken over.
  s->connected_ = false;
  // The clock has not moved since the session lost its connection, so its age counts from its
  // start: at 21 seconds it may be replaced at once, without a new period of protection.
  ASSERT_TRUE(login("s4", "t2"));
  EXPECT_EQ(s->ends(), std::vector<std::string>{"replaced notify"});
}

// kChallengeLife is 60 seconds, but age is looked at only when a later "incoming" purges old
// entries. With nothing arriving in between, a challenge 61 seconds old still works; with one more
// "incoming" it is gone.
TEST_F(HostTest, ChallengesExpireOnlyWhenALaterIncomingPurgesThem) {
  make();
  incoming("old");
  advance(61s);
  authWith("old", pw);  // never purged: still honoured
  EXPECT_EQ(results("old"), std::vector<std::string>{"ok"});

  make();
  incoming("old");
  // Saved so that the late proof is right; the missing reply can then only mean that the challenge
  // was dropped.
  const std::string nonce = nonceFor("old");
  advance(61s);
  incoming("new");
  auth("old", proto::proof(pw, nonce, "old"));
  EXPECT_TRUE(results("old").empty());
  authWith("new", pw);
  EXPECT_EQ(results("new"), std::vector<std::string>{"ok"});
}

// A server that floods "incoming" cannot grow the challenges without
// bound: beyond the cap the oldest one goes.
TEST_F(HostTest, PendingChallengesAreCappedOldestFirst) {
  make();
  // The loop includes its upper bound, so 4097 challenges meet a cap of 4096 and exactly one, s0,
  // is dropped. The clock stands still, so all carry the same time; a multimap keeps equal keys in
  // order of insertion, which makes s0 the oldest.
  for (size_t i = 0; i <= Host::kMaxPending; ++i) incoming("s" + std::to_string(i));
  authWith("s0", pw);  // the oldest, dropped
  EXPECT_TRUE(results("s0").empty());
  authWith("s1", pw);
  EXPECT_EQ(results("s1"), std::vector<std::string>{"ok"});
  // A repeated sid keeps one challenge, the newest.
  incoming("again");
  // The session of s1 is current by now, but incoming() uses the same technician by default, so a
  // challenge is still given.
  const std::string older = nonceFor("again");
  incoming("again");
  EXPECT_NE(nonceFor("again"), older);
  auth("again", proto::proof(pw, older, "again"));
  EXPECT_EQ(results("again"), std::vector<std::string>{"bad-password"});
}

// Two of three messages arrive. Data that is no object is passed on as an empty object, not
// dropped, while a foreign sid is ignored.
TEST_F(HostTest, SignalsGoToTheCurrentSessionOnly) {
  make();
  auto s = login("s1");
  ASSERT_TRUE(s);
  host->onMessage(json{{"t", "signal"}, {"sid", "s1"}, {"data", {{"sdp", {{"type", "answer"}}}}}});
  host->onMessage(json{{"t", "signal"}, {"sid", "s1"}, {"data", "text"}});
  host->onMessage(json{{"t", "signal"}, {"sid", "other"}, {"data", {{"x", 1}}}});
  auto got = s->signals();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], json({{"sdp", {{"type", "answer"}}}}));
  EXPECT_EQ(got[1], json::object());
}

// Once viewer and host are connected directly, the session does not depend on the viewer's link to
// the server, so "peer-disconnected" alone must not end it. Before that, or with another reason,
// "bye" ends it.
TEST_F(HostTest, ServerByeEndsTheSessionUnlessOnlyTheViewersServerLinkDropped) {
  struct Case {
    const char* reason;
    bool connected;
    const char* sid;
    bool ends;
  } cases[] = {
      {"peer-disconnected", true, "s1", false},
      {"peer-disconnected", false, "s1", true},
      {"viewer-left", true, "s1", true},
      {"peer-disconnected", false, "other", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.reason) + " " + tc.sid);
    make();
    auto s = login("s1");
    ASSERT_TRUE(s);
    s->connected_ = tc.connected;
    sig->Clear();
    host->onMessage(json{{"t", "bye"}, {"sid", tc.sid}, {"reason", tc.reason}});
    // The fake adds "notify" to the reason when the other side is to be told. Its absence here
    // matches the check that no "bye" is sent back.
    EXPECT_EQ(s->ends(), tc.ends ? std::vector<std::string>{"remote"} : std::vector<std::string>{});
    EXPECT_TRUE(sig->sent("bye").empty());  // the server already knows
    EXPECT_EQ(host->HasSession(), !tc.ends);
  }
}

// Signaling must stop for good here: another window now holds the ID, and reconnecting would take
// it back, with each window pushing the other out in turn. Other error codes leave the connection
// running.
TEST_F(HostTest, ReplacedErrorStopsSignalingForGood) {
  make();
  host->onMessage(json{{"t", "error"}, {"code", "other"}});
  EXPECT_FALSE(sig->isStopped());
  host->onMessage(json{{"t", "error"}, {"code", "replaced"}});
  EXPECT_TRUE(sig->isStopped());
  const std::string replaced =
      "SetStatus err Bu ID başka bir Temrik penceresinde açık — bu pencereyi kapatabilirsiniz";
  EXPECT_EQ(ui.last(), replaced);
  host->onClose();  // the loop's last close shows nothing over it
  EXPECT_EQ(ui.last(), replaced);
}

TEST_F(HostTest, UnknownAndMalformedMessagesAreIgnored) {
  make();
  // Unknown types, a type that is no string and a missing type are dropped without a reply. In the
  // last message the sid 7 is read as an empty string, so the challenge is sent all the same.
  for (const char* text : {R"({"t":"ping"})", R"({"t":"pong"})", R"({"t":"hello"})", R"({"t":5})",
                           R"({"sid":"x"})", R"({"t":"incoming","sid":7,"from":"x"})"}) {
    host->onMessage(json::parse(text));
  }
  // Only the last one does anything: an empty sid and an empty "from".
  ASSERT_EQ(sig->sent().size(), 1u);
  EXPECT_EQ(sig->sent()[0]["t"], "challenge");
  EXPECT_EQ(sig->sent()[0]["sid"], "");
  EXPECT_TRUE(ui.calls().empty());
}

TEST_F(HostTest, FailedSessionSetupIsLoggedAndReported) {
  struct Case {
    const char* name;
    bool withSessions;
    const char* failWith;
    const char* logged;
  } cases[] = {
      {"factory error", true, "ekran bulunamadı", "oturum başlatılamadı: ekran bulunamadı"},
      {"no session support in this build", false, "", "oturum başlatılamadı: bu sürümde"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Created anew for each case, so a line logged in the first cannot satisfy the second.
    test::LogCapture log;
    sessions->failWith = tc.failWith;
    make(Settings{"111222333", kSecret}, tc.withSessions);
    incoming("s1");
    authWith("s1", pw);
    EXPECT_TRUE(log.Contains(tc.logged));
    // The viewer hears "ok" before the session is set up, so a failure afterwards has to be
    // followed by a "bye", or the viewer would wait for a session that never comes.
    EXPECT_EQ(types(), (std::vector<std::string>{"challenge", "auth-result", "bye"}));
    EXPECT_EQ(sig->sent().back(), json({{"t", "bye"}, {"sid", "s1"}, {"reason", "capture-error"}}));
    EXPECT_FALSE(host->HasSession());
    // The take-over mark must be cleared on this path too; if it stayed set, updates would be held
    // back although no session runs.
    EXPECT_FALSE(host->sessionBusy());
    EXPECT_TRUE(awakeCalls().empty());
  }
}

TEST_F(HostTest, EndedSessionPutsEverythingBack) {
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected);
    make();
    auto s = login("s1");
    ASSERT_TRUE(s);
    // The ready status belongs to a working server link. With the link down, only the end of the
    // session is shown, so that the window does not claim to be reachable.
    sig->SetConnected(connected);
    ui.Clear();
    s->end("channel-closed", false);
    EXPECT_FALSE(host->HasSession());
    EXPECT_EQ(input->releases, 1);
    EXPECT_EQ(awakeCalls(), (std::vector<bool>{true, false}));
    std::vector<std::string> want = {"SessionEnded channel-closed"};
    if (connected) want.push_back(kReady);
    EXPECT_EQ(ui.calls(), want);
    EXPECT_EQ(updater->calls(), std::vector<std::string>{"autoUpdate busy=0"});
    // Swapped and cleared because the fakes are shared between rounds and would otherwise carry
    // their counts into the next one.
    input = std::make_shared<test::FakeInput>();
    updater = std::make_shared<test::FakeUpdater>();
    std::lock_guard lock(mu);
    awake.clear();
  }
}

// Two races the Host must survive: the replaced session's own end arriving
// after the new one is current, and a new session failing before the Host
// could record it.
TEST_F(HostTest, LateEndsLeaveTheCurrentStateAlone) {
  // A late end is recognised by comparing the session with the current one: a is no longer
  // current, so its end must neither clear b nor let the display sleep.
  make();
  auto a = login("s1", "t1");
  auto b = login("s2", "t1");
  ASSERT_TRUE(a && b);
  ui.Clear();
  host->sessionEnded(*a, "channel-closed");  // as if a's own task lost the race
  EXPECT_EQ(host->currentSession().get(), b.get());
  EXPECT_TRUE(ui.calls().empty());
  EXPECT_EQ(awakeCalls().back(), true);

  make();
  // The hook ends the session while the factory is still at work, before the Host has stored it.
  // The Host has to remember that end; otherwise it would record a dead session as current and no
  // further end would ever remove it.
  sessions->onCreate = [](test::FakeSession& s) { s.end("connection-failed", false); };
  login("s3");
  EXPECT_FALSE(host->HasSession());
  EXPECT_FALSE(ui.WaitFor("SessionStarted Ayşe", 0ms));
  EXPECT_EQ(ui.last(), kReady);
}

TEST_F(HostTest, UserActionsNeedASession) {
  make();
  host->SendChat("merhaba");
  host->Disconnect();
  host->SendFiles();
  host->CancelTransfer("in", 3);
  host->Unblock();
  EXPECT_TRUE(ui.calls().empty());
  // SendFiles looks for a session before it opens the dialog, so the user is not asked to choose
  // files that cannot go anywhere.
  EXPECT_TRUE(picker->titles.empty());
  EXPECT_TRUE(sig->sent().empty());
}

TEST_F(HostTest, UserActionsReachTheSession) {
  make();
  auto s = login("s1");
  ASSERT_TRUE(s);
  ui.Clear();
  host->SendChat("merhaba");
  EXPECT_EQ(s->ctl(), std::vector<json>{json({{"t", "chat"}, {"text", "merhaba"}})});
  EXPECT_EQ(ui.calls(), std::vector<std::string>{"Chat Siz merhaba 1"});
  // A line the session could not send is shown as not sent.
  ui.Clear();
  // The line is still shown, under a different sender label, so the user sees that it did not
  // reach the viewer.
  s->sendFails = true;
  host->SendChat("duydun mu");
  EXPECT_EQ(ui.calls(), std::vector<std::string>{"Chat Siz — gönderilemedi duydun mu 1"});
  host->CancelTransfer("in", 7);
  host->CancelTransfer("out", 8);
  EXPECT_EQ(s->cancels(), (std::vector<std::string>{"in 7", "out 8"}));
  host->Unblock();
  EXPECT_EQ(s->unblocks_, 1);
  // Both go to the updater, not the session. The Host passes itself as the gate, which reports
  // busy because a session runs.
  host->InstallUpdate();
  host->StopUpdate();
  EXPECT_EQ(updater->calls(), (std::vector<std::string>{"InstallUpdate busy=1", "StopUpdate"}));
  sig->Clear();
  // Unlike an end reported by the server, this one has to tell the viewer, hence the "bye".
  host->Disconnect();
  EXPECT_EQ(s->ends(), std::vector<std::string>{"host-closed notify"});
  EXPECT_EQ(sig->sent(),
            std::vector<json>{json({{"t", "bye"}, {"sid", "s1"}, {"reason", "host-closed"}})});
  EXPECT_FALSE(host->HasSession());
}

TEST_F(HostTest, SendFilesStopsWhenTheSessionEnds) {
  make();
  auto s = login("s1");
  ASSERT_TRUE(s);
  picker->files = {"/tmp/a", "/tmp/b", "/tmp/c"};
  // Ends the session while the second file is being handed over. /tmp/b is therefore still
  // recorded, and /tmp/c is not, as SendFiles checks for the end between files.
  s->onFileSend = [&](const std::string& p) {
    if (p == "/tmp/b") s->end("channel-closed", false);
  };
  host->SendFiles();
  EXPECT_EQ(picker->titles, std::vector<std::string>{"Gönderilecek dosyaları seçin"});
  EXPECT_EQ(s->filesSent(), (std::vector<std::string>{"/tmp/a", "/tmp/b"}));

  auto t = login("s2");
  ASSERT_TRUE(t);
  picker->files.clear();  // cancelled
  host->SendFiles();
  EXPECT_TRUE(t->filesSent().empty());
}

TEST_F(HostTest, NewPasswordIsShownAndUsedForLaterProofs) {
  make();
  incoming("s1");
  const std::string old = pw;
  host->NewPassword();
  // This local variable hides the fixture's now() for the rest of the test.
  const std::string now = host->password();
  EXPECT_NE(now, old);
  EXPECT_EQ(ui.last(), "SetPassword " + now);
  authWith("s1", old);  // a challenge sent earlier is checked against the new one
  EXPECT_EQ(results("s1"), std::vector<std::string>{"bad-password"});
  incoming("s2");
  authWith("s2", now);
  EXPECT_EQ(results("s2"), std::vector<std::string>{"ok"});
}

// Without a working random source there is no nonce to challenge with and
// no new password: the viewer is refused, the password shown stays valid.
TEST_F(HostTest, FailingRandomSourceRefusesInsteadOfGuessableSecrets) {
  make();
  const size_t shown = ui.calls().size();
  {
    // Randomness fails only inside this block. The viewer gets "busy", not a reason of its own,
    // and the old password is neither changed nor shown again. The login after the block shows
    // that the failure leaves nothing behind.
    test::BrokenRandom broken;
    incoming("s1");
    host->NewPassword();
  }
  EXPECT_TRUE(sig->sent("challenge").empty());
  EXPECT_EQ(results("s1"), std::vector<std::string>{"busy"});
  EXPECT_EQ(host->password(), pw);
  EXPECT_EQ(ui.calls().size(), shown);
  incoming("s2");
  authWith("s2", pw);
  EXPECT_EQ(results("s2"), std::vector<std::string>{"ok"});
}

// The environment comes first, then the loaded configuration, then the default. An empty variable
// counts as unset.
TEST_F(HostTest, ServerAddressComesFromTheEnvironment) {
  {
    test::ScopedEnv e("QEL_SERVER", "ws://127.0.0.1:9/ws");
    EXPECT_EQ(serverURL(), "ws://127.0.0.1:9/ws");
    make();
    EXPECT_EQ(signalURL, "ws://127.0.0.1:9/ws");
  }
  for (const char* v : {"", static_cast<const char*>(nullptr)}) {
    test::ScopedEnv e("QEL_SERVER", v);
    EXPECT_EQ(serverURL(), "wss://signal.temrik.example/ws");
  }
  // The loaded configuration's server, under the environment's.
  HostConfig team;
  team.server = "wss://team.example/ws";
  useHostConfig(team);
  {
    test::ScopedEnv e("QEL_SERVER", nullptr);
    make();
    EXPECT_EQ(signalURL, "wss://team.example/ws");
  }
  {
    test::ScopedEnv e("QEL_SERVER", "ws://127.0.0.1:9/ws");
    EXPECT_EQ(serverURL(), "ws://127.0.0.1:9/ws");
  }
  // The configuration applies to the whole process, so it has to be reset or later tests would get
  // the team's address.
  useHostConfig(HostConfig{});
}

TEST_F(HostTest, DestroyingTheHostEndsARunningSession) {
  make();
  auto s = login("s1");
  ASSERT_TRUE(s);
  // Gives up the fixture's reference, so only the Host keeps the updater alive. The session has to
  // be ended while the Host still holds it. The session itself stays readable afterwards because
  // the test holds it.
  updater = nullptr;
  host.reset();
  EXPECT_EQ(s->ends(), std::vector<std::string>{"host-closed notify"});
}

// The viewer's connection closes as the host quits: the session's end runs
// on the connection's thread while the destructor runs. Whether that end
// has not told the Host yet (the destructor's own end then returns at
// once, the session being ended already) or is still inside sessionEnded
// (the destructor then finds no current session), it still uses the Host:
// the Host must stay until that call is done.
TEST_F(HostTest, DestroyingTheHostWaitsForASessionEndingOnAnotherThread) {
  struct Case {
    const char* name;
    bool beforeTellingTheHost;  // else inside sessionEnded
    std::vector<std::string> ends;
  } const kCases[] = {
      {"not told yet", true, {"connection-failed", "host-closed notify"}},
      {"telling", false, {"connection-failed"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, destroyed = false, destroyedWhileHeld = false;
    // Holds the ending thread where the case says until the Host is gone,
    // or until it is clear that the destructor waits: one that does not
    // wait is done at once.
    auto hold = [&] {
      std::unique_lock lock(m);
      holding = true;
      cv.notify_all();
      (void)cv.wait_for(lock, 500ms, [&] { return destroyed; });
      destroyedWhileHeld = destroyed;
    };
    onAwake = nullptr;
    ui.Clear();
    updater = std::make_shared<test::FakeUpdater>();
    make();
    auto s = login(std::string("s-") + c.name);
    ASSERT_TRUE(s);
    if (c.beforeTellingTheHost)
      s->beforeHostTold = hold;
    else
      onAwake = [&](bool on) {
        if (!on) hold();
      };
    // The Host owns the updater alone: a Host destroyed too early takes it
    // along while the ending thread still has to reach it.
    updater = nullptr;
    std::thread ending([&] { s->end("connection-failed", false); });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return holding; });
    }
    std::thread closing([&] {
      host.reset();
      std::lock_guard lock(m);
      destroyed = true;
      cv.notify_all();
    });
    ending.join();
    closing.join();
    EXPECT_FALSE(destroyedWhileHeld) << "the Host was destroyed under the session's end";
    EXPECT_EQ(s->ends(), c.ends);
    EXPECT_TRUE(ui.WaitFor("SessionEnded connection-failed", 0ms));
  }
}

// --- the limit on password guessing ---

class BruteForceTest : public HostTest {
 protected:
  // Each guess needs its own "incoming", since a challenge is used up by one answer. One call is
  // therefore one counted failure.
  void wrong(const std::string& sid) {
    incoming(sid);
    authWith(sid, "yanlis" + sid);
  }
};

// Five failures at 0 s lock for 60 s: 59 s is refused, 61 s is open. One more failure at 61 s is
// enough to lock again, now for 120 s, that is until 181 s; 180 s is refused and 182 s is open. A
// locked-out viewer hears the same "busy" as when a session is running.
TEST_F(BruteForceTest, FiveWrongProofsLockNewViewersOutWithDoublingLocks) {
  test::LogCapture log;
  make();
  for (int i = 0; i < 5; ++i) wrong("w" + std::to_string(i));
  EXPECT_TRUE(log.Contains("giriş sınırı: 5 yanlış parola"));
  incoming("x1");
  EXPECT_EQ(results("x1"), std::vector<std::string>{"busy"});
  EXPECT_EQ(nonceFor("x1"), "");
  EXPECT_TRUE(log.Contains("giriş sınırı: x1 reddedildi"));

  advance(59s);
  incoming("x2");
  EXPECT_EQ(results("x2"), std::vector<std::string>{"busy"});
  advance(2s);
  wrong("w5");  // the sixth: two minutes
  EXPECT_EQ(results("w5"), std::vector<std::string>{"bad-password"});
  advance(119s);
  incoming("x3");
  EXPECT_EQ(results("x3"), std::vector<std::string>{"busy"});
  advance(2s);
  incoming("x4");
  EXPECT_NE(nonceFor("x4"), "");

  // Nothing secret in the log.
  const std::regex proofLike("[0-9a-f]{64}");
  // Neither the password nor anything shaped like a proof, 64 hex digits in a row, may be logged,
  // although the lock itself is.
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find(pw), std::string::npos) << l;
    EXPECT_FALSE(std::regex_search(l, proofLike)) << l;
  }
}

// Challenges collected before the lock must not become a way around it.
TEST_F(BruteForceTest, ChallengesIssuedBeforeTheLockAreRefusedDuringIt) {
  make();
  // Both challenges are stored before the lock. The lock is checked at "auth" as well, so c1 is
  // refused despite its right proof. c2 is answered at 61 s, past its 60 s life, and still works
  // because no "incoming" came in between to purge it.
  for (const char* sid : {"c1", "c2"}) incoming(sid);
  for (int i = 0; i < 5; ++i) wrong("w" + std::to_string(i));
  authWith("c1", pw);
  EXPECT_EQ(results("c1"), std::vector<std::string>{"busy"});
  EXPECT_FALSE(host->HasSession());
  advance(61s);
  authWith("c2", pw);  // after the lock: checked, and right
  EXPECT_EQ(results("c2"), std::vector<std::string>{"ok"});
}

TEST_F(BruteForceTest, CorrectProofOrNewPasswordResetsTheCount) {
  make();
  // Four failures stay one short of the limit. Without the reset by the correct login, the four
  // that follow would make eight and lock the host.
  for (int i = 0; i < 4; ++i) wrong("a" + std::to_string(i));
  auto s = login("ok1");
  ASSERT_TRUE(s);
  s->end("remote", false);
  for (int i = 0; i < 4; ++i) wrong("b" + std::to_string(i));
  incoming("still-open");
  EXPECT_NE(nonceFor("still-open"), "");

  wrong("b4");  // fifth since the reset: locked
  incoming("locked");
  EXPECT_EQ(results("locked"), std::vector<std::string>{"busy"});
  // Lifts the lock at once, without the clock moving, so the person at the device need not wait
  // for it to run out.
  host->NewPassword();  // the local user's way out
  pw = host->password();
  incoming("after-new");
  EXPECT_NE(nonceFor("after-new"), "");
}

// The fifth failure locks for 60 s and each further one doubles that: 120, 240, 480. The next
// would be 960 s but is held at 900, and stays there.
TEST(LoginGuard, LocksDoubleUpToFifteenMinutes) {
  LoginGuard g;
  const auto t = LoginGuard::Clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.Failed(t), 0s);
  EXPECT_EQ(g.Failed(t), 60s);
  const std::chrono::seconds want[] = {120s, 240s, 480s, 900s, 900s};
  auto at = t;
  for (auto w : want) {
    // Jumps to the very moment the lock ends. That moment is already open, while one second before
    // the end is still locked.
    at += g.Remaining(at);
    EXPECT_FALSE(g.IsLocked(at));
    EXPECT_EQ(g.Failed(at), w);
    EXPECT_TRUE(g.IsLocked(at + w - 1s));
  }
}

TEST(LoginGuard, CountsWithinTenMinutesAndForgetsAfterQuiet) {
  LoginGuard g;
  auto t = LoginGuard::Clock::now();
  for (int i = 0; i < 8; ++i) {
    // With failures at 0, 3, 6, 9 and 12 minutes, the ten minutes before the fifth hold only those
    // from 3 on, which makes four.
    EXPECT_EQ(g.Failed(t), 0s) << i;  // one every 3 minutes: never 5 in 10
    t += 180s;
  }
  LoginGuard h;
  for (int i = 0; i < 5; ++i) h.Failed(t);
  // The 60 s lock has just run out, but the series goes on, so a single failure locks for 120 s,
  // until 181 s after the first five.
  EXPECT_EQ(h.Failed(t + 61s), 120s);
  // Ten quiet minutes after the last lock ended: a new series.
  t += 61s + 120s + 601s;
  EXPECT_FALSE(h.IsLocked(t));
  // The clock now stands 601 s after that lock ended, just over ten minutes. The failure opens a
  // new series with a count of one and locks nothing.
  EXPECT_EQ(h.Failed(t), 0s);
  EXPECT_EQ(h.count(), 1);
}

}  // namespace
}  // namespace qel

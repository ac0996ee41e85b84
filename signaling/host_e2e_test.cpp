// The Host with its real signaling connection against the local signaling
// server, and a test viewer on the other side.
#include <regex>

#include <gtest/gtest.h>

#include "signaling/host.h"
#include "tests/support/fake_input.h"
#include "tests/support/fake_session.h"
#include "tests/support/fake_ui.h"
#include "tests/support/fake_updater.h"
#include "tests/support/signal_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReady = "SetStatus ok Hazır — bağlantı bekleniyor";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct RunningHost {
  RunningHost(const std::string& password, Settings s = Settings{"", kSecret}) {
    HostDeps d;
    d.sessions = sessions;
    d.input = std::make_shared<test::FakeInput>();
    d.updater = std::make_shared<test::FakeUpdater>();
    d.firstPassword = [password] { return password; };
    host = std::make_unique<Host>(std::move(s), ui, std::move(d));
    host->Start();
  }
  // The ID the server registered, once the ready status is shown.
  std::string WaitRegistered() {
    if (!ui.WaitFor(kReady)) return "";
    std::string id;
    for (const auto& c : ui.calls())
      if (c.rfind("SetID ", 0) == 0) id = c.substr(6);
    return id;
  }

  test::FakeUI ui;
  std::shared_ptr<test::FakeSessionFactory> sessions = std::make_shared<test::FakeSessionFactory>();
  std::unique_ptr<Host> host;
};

template <typename P>
bool eventually(P pred, std::chrono::milliseconds t = 5s) {
  const auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(HostWithServer, RegistersAndAViewerGetsASession) {
  test::LocalSignalServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test::ScopedEnv env("QEL_SERVER", server.url().c_str());
  RunningHost h("kiraz42");
  const std::string id = h.WaitRegistered();
  EXPECT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{8}"))) << id;

  test::SignalViewer viewer(server.url());
  auto sid = viewer.RequestSession(id, "Ayşe", "t-1");
  ASSERT_TRUE(sid);
  auto result =
      viewer.Authenticate(*sid, "kiraz42", json::parse(R"([{"urls":"stun:127.0.0.1:3478"}])"));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true);
  ASSERT_TRUE(h.ui.WaitFor("SessionStarted Ayşe"));
  auto session = h.sessions->last();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ice().size(), 1u);

  // Descriptions and candidates travel both ways under the sid.
  viewer.send(json{{"t", "signal"}, {"sid", *sid}, {"data", {{"sdp", {{"type", "answer"}}}}}});
  ASSERT_TRUE(eventually([&] { return !session->signals().empty(); }));
  EXPECT_EQ(session->signals()[0], json({{"sdp", {{"type", "answer"}}}}));
  EXPECT_TRUE(
      h.host->SendSignal(json{{"t", "signal"}, {"sid", *sid}, {"data", {{"candidate", {}}}}}));
  EXPECT_TRUE(viewer.Take("signal", *sid));

  // The viewer goes away while the peer connection is not up: the server's
  // "bye" ends the session.
  viewer.Close();
  ASSERT_TRUE(h.ui.WaitFor("SessionEnded remote"));
  EXPECT_FALSE(h.host->HasSession());
}

TEST(HostWithServer, WrongPasswordIsRefused) {
  test::LocalSignalServer server;
  ASSERT_TRUE(server.ok());
  test::ScopedEnv env("QEL_SERVER", server.url().c_str());
  RunningHost h("kiraz42");
  const std::string id = h.WaitRegistered();
  test::SignalViewer viewer(server.url());
  auto sid = viewer.RequestSession(id, "Ayşe", "t-1");
  ASSERT_TRUE(sid);
  auto result = viewer.Authenticate(*sid, "kiraz43");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            json({{"t", "auth-result"}, {"sid", *sid}, {"ok", false}, {"reason", "bad-password"}}));
  EXPECT_TRUE(h.sessions->made().empty());
}

// A second window with the same identity takes the ID; the first stops for
// good and says why.
TEST(HostWithServer, SecondHostWithTheSameIdentityReplacesTheFirst) {
  test::LocalSignalServer server;
  ASSERT_TRUE(server.ok());
  test::ScopedEnv env("QEL_SERVER", server.url().c_str());
  RunningHost first("kiraz42");
  const std::string id = first.WaitRegistered();
  ASSERT_FALSE(id.empty());

  RunningHost second("elma17", Settings{id, kSecret});
  EXPECT_EQ(second.WaitRegistered(), id);
  ASSERT_TRUE(first.ui.WaitFor(
      "SetStatus err Bu ID başka bir Temrik penceresinde açık — bu pencereyi kapatabilirsiniz"));
  EXPECT_TRUE(eventually([&] { return !first.host->signal().Connected(); }));
  EXPECT_TRUE(first.host->signal().isStopped());
  std::this_thread::sleep_for(1500ms);  // longer than the wait before a reconnect
  EXPECT_FALSE(first.host->signal().Connected());
  EXPECT_EQ(
      first.ui.last(),
      "SetStatus err Bu ID başka bir Temrik penceresinde açık — bu pencereyi kapatabilirsiniz");
}

// The server going away: the status says so, and the host registers again
// when it is back (same port, so the same address).
TEST(HostWithServer, ShowsUnreachableAndComesBack) {
  auto server = std::make_unique<test::LocalSignalServer>();
  ASSERT_TRUE(server->ok());
  const std::string url = server->url();
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  test::ScopedEnv env("QEL_SERVER", url.c_str());
  RunningHost h("kiraz42");
  ASSERT_FALSE(h.WaitRegistered().empty());
  h.ui.Clear();
  server.reset();
  ASSERT_TRUE(h.ui.WaitFor("SetStatus err Sunucuya ulaşılamıyor — yeniden deneniyor…"));
  auto again = SignalServer::Start(port);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(h.ui.WaitFor(kReady, 5s));
}

}  // namespace
}  // namespace qel

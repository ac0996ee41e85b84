// Every limit the server enforces, first as a counter, then as a client meets it.
#include "server/limits.h"

#include <gtest/gtest.h>

#include "server/signal_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/ws_client.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using server::RateLimiter;
using server::ServerConfig;
using test::WsClient;

TEST(RateLimiter, AllowsItsShareAndRefillsOverTheMinute) {
  RateLimiter r(3);
  EXPECT_TRUE(r.Allow("a", 0));
  EXPECT_TRUE(r.Allow("a", 0));
  EXPECT_TRUE(r.Allow("a", 0));
  EXPECT_FALSE(r.Allow("a", 1000));
  EXPECT_TRUE(r.Allow("b", 1000));   // keys are independent
  EXPECT_TRUE(r.Allow("a", 20000));  // one back after a third of a minute
  EXPECT_FALSE(r.Allow("a", 20001));
}

// A flood of new keys must not refuse everyone: the table forgets the key
// used least recently, and keeps the ones still in use.
TEST(RateLimiter, AFullTableForgetsTheKeyUsedLeastRecently) {
  RateLimiter r(2, /*maxKeys=*/2);
  EXPECT_TRUE(r.Allow("a", 0));
  EXPECT_TRUE(r.Allow("b", 0));
  EXPECT_TRUE(r.Allow("a", 0));  // a spent its share and is the most recent
  EXPECT_TRUE(r.Allow("c", 0));  // b is forgotten for c
  EXPECT_EQ(r.Keys(), 2u);
  EXPECT_FALSE(r.Allow("a", 0));  // a's history was kept
  EXPECT_TRUE(r.Allow("b", 0));   // b starts afresh
}

TEST(RateLimiter, CostCountsAgainstTheShare) {
  RateLimiter bytes(1000);
  EXPECT_TRUE(bytes.Allow("c", 0, 900));
  EXPECT_FALSE(bytes.Allow("c", 0, 200));
  EXPECT_TRUE(bytes.Allow("c", 0, 100));
}

std::unique_ptr<SignalServer> start(const ServerConfig& c) {
  auto s = SignalServer::Start(c);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

std::string registerHost(WsClient& host, const std::string& secret) {
  host.send(json{{"t", "hello-host"}, {"deviceSecret", secret}});
  auto reg = host.Take("registered");
  return reg ? str(*reg, "id") : std::string();
}

std::string connectTo(WsClient& viewer, const std::string& id) {
  viewer.send(json{{"t", "connect"}, {"id", id}});
  for (int i = 0; i < 50; ++i) {
    // Whichever answer comes first.
    if (auto s = viewer.Take("session", {}, 50ms)) return "session";
    if (auto e = viewer.Take("error", {}, 50ms)) return str(*e, "code");
  }
  return "(no answer)";
}

TEST(ServerLimits, AMessageOverTheSizeLimitClosesTheConnection) {
  test::LogCapture log;
  ServerConfig c;
  c.limits.maxMessage = 1024;
  auto server = start(c);
  ASSERT_TRUE(server);
  WsClient ok(server->url()), big(server->url());
  ok.SendText(dumpJSON(json{{"t", "ping"}, {"pad", std::string(900, 'x')}}));
  EXPECT_TRUE(ok.Take("pong"));
  big.SendText(dumpJSON(json{{"t", "ping"}, {"pad", std::string(2000, 'x')}}));
  EXPECT_TRUE(big.WaitClosed());
  EXPECT_FALSE(big.Take("pong", {}, 0ms));
  EXPECT_TRUE(log.Contains("sınır: ileti boyu"));
}

TEST(ServerLimits, AConnectionSendingTooMuchIsThrottledNotTheOthers) {
  test::LogCapture log;
  ServerConfig c;
  c.limits.bytesPerMinute = 4000;
  auto server = start(c);
  ASSERT_TRUE(server);
  WsClient flood(server->url()), calm(server->url());
  const std::string ping = dumpJSON(json{{"t", "ping"}, {"pad", std::string(950, 'x')}});
  int answered = 0;
  for (int i = 0; i < 8; ++i) {
    flood.SendText(ping);
    answered += flood.Take("pong", {}, 300ms).has_value();
  }
  EXPECT_EQ(answered, 4);  // 4000 bytes a minute: four of these, then nothing
  calm.SendText(ping);
  EXPECT_TRUE(calm.Take("pong"));
  EXPECT_TRUE(log.Contains("sınır: gönderim hızı"));
}

TEST(ServerLimits, ConnectionsPerAddressAreBounded) {
  ServerConfig c;
  c.limits.connectionsPerAddress = 2;
  auto server = start(c);
  ASSERT_TRUE(server);
  auto a = std::make_unique<WsClient>(server->url());
  WsClient b(server->url()), third(server->url());
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_EQ(third.closeCode(), 1008);
  b.send(json{{"t", "ping"}});
  EXPECT_TRUE(b.Take("pong"));
  a.reset();  // a place frees up
  WsClient fourth(server->url());
  fourth.send(json{{"t", "ping"}});
  EXPECT_TRUE(fourth.Take("pong"));
}

TEST(ServerLimits, ConnectRequestsPerAddressAndPerDevicePerMinute) {
  test::LogCapture log;
  ServerConfig c;
  c.limits.connectsPerAddress = 4;
  c.limits.connectsPerDevice = 2;
  auto server = start(c);
  ASSERT_TRUE(server);
  WsClient host(server->url()), other(server->url()), viewer(server->url());
  const std::string secret = randomHex(32).value();
  const std::string id = registerHost(host, secret);
  const std::string id2 = registerHost(other, randomHex(32).value());
  // Guessing passwords for one device: its own budget runs out first.
  EXPECT_EQ(connectTo(viewer, id), "session");
  EXPECT_EQ(connectTo(viewer, id), "session");
  EXPECT_EQ(connectTo(viewer, id), "rate-limited");
  // Guessing IDs from one address: the address's budget runs out too.
  WsClient v2(server->url());
  EXPECT_EQ(connectTo(v2, id2), "session");
  EXPECT_EQ(connectTo(v2, "123456789"), "rate-limited");
  EXPECT_TRUE(log.Contains("sınır: cihaz başına connect (127.0.0.1, " + id + ")"));
  EXPECT_TRUE(log.Contains("sınır: adres başına connect (127.0.0.1)"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos);
}

TEST(ServerLimits, SilentConnectionsAreClosedAndPingingOnesKept) {
  test::LogCapture log;
  ServerConfig c;
  c.limits.idleMs = 600;
  c.sweepMs = 50;
  auto server = start(c);
  ASSERT_TRUE(server);
  WsClient silent(server->url()), chatty(server->url());
  for (int i = 0; i < 12; ++i) {
    chatty.send(json{{"t", "ping"}});
    ASSERT_TRUE(chatty.Take("pong"));
    silent.Take("nothing", {}, 100ms);  // lets its connection run meanwhile
  }
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(chatty.connected());
  EXPECT_TRUE(log.Contains("sınır: boşta bağlantı"));
}

TEST(ServerLimits, PendingSessionsPerHostAreBoundedAndExpire) {
  ServerConfig c;
  c.limits.pendingPerHost = 2;
  c.limits.pendingMs = 1500;
  c.sweepMs = 50;
  c.limits.sessionsPerViewer = 8;
  auto server = start(c);
  ASSERT_TRUE(server);
  WsClient host(server->url()), viewer(server->url());
  const std::string id = registerHost(host, randomHex(32).value());
  viewer.send(json{{"t", "connect"}, {"id", id}});
  const std::string s1 = str(*viewer.Take("session"), "sid");
  EXPECT_EQ(connectTo(viewer, id), "session");
  EXPECT_EQ(connectTo(viewer, id), "busy");
  // An authenticated session no longer counts as pending.
  host.send(json{{"t", "auth-result"}, {"sid", s1}, {"ok", true}});
  ASSERT_TRUE(viewer.Take("auth-result", s1));
  EXPECT_EQ(connectTo(viewer, id), "session");
  // The pending ones end for both sides after their time; s1 stays.
  auto bye = viewer.Take("bye", {}, 6000ms);
  ASSERT_TRUE(bye);
  EXPECT_EQ(str(*bye, "reason"), "timeout");
  EXPECT_NE(str(*bye, "sid"), s1);
  EXPECT_TRUE(host.Take("bye", str(*bye, "sid")));
  host.send(json{{"t", "signal"}, {"sid", s1}, {"data", json::object()}});
  EXPECT_TRUE(viewer.Take("signal", s1));
}

}  // namespace
}  // namespace qel

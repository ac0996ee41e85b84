#include "signaling/signal.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/manual_sequence.h"
#include "tests/support/signal_script_server.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// A loopback port with nothing listening on it: connections are refused.
int deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string deadURL() {
  return "ws://127.0.0.1:" + std::to_string(deadPort()) + "/ws";
}

// The tests talk to loopback servers directly; a proxy set for the machine
// running them must not get in between. Tests of proxy use set their own.
class NoProxyFromTheMachine : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
  }
};
[[maybe_unused]] auto* const kNoProxy =
    ::testing::AddGlobalTestEnvironment(new NoProxyFromTheMachine);

// Runs a Signal on a thread of its own, recording its callbacks with times.
class Client {
 public:
  explicit Client(const std::string& url, SignalTiming timing = {}) : sig(url, std::move(timing)) {
    sig.SetHandlers({[this] { note(opens_); },
                     [this](const json& m) {
                       {
                         std::lock_guard lock(mu_);
                         msgs_.push_back(m);
                       }
                       cv_.notify_all();
                     },
                     [this] { note(closes_); }});
  }
  ~Client() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      sig.Run();
      returned_ = true;
      cv_.notify_all();
    });
  }
  void stop() {
    sig.Stop();
    if (thread_.joinable()) thread_.join();
  }

  // The predicate runs without the lock, so it may use the accessors.
  template <typename P>
  bool waitUntil(P pred, ms t = 5s) {
    const auto deadline = Clock::now() + t;
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      if (pred()) return true;
      lock.lock();
      if (Clock::now() >= deadline) return false;
      cv_.wait_for(lock, 20ms);
    }
  }
  bool waitCloses(size_t n, ms t = 5s) {
    return waitUntil([&] { return closes().size() >= n; }, t);
  }
  bool waitOpens(size_t n, ms t = 5s) {
    return waitUntil([&] { return opens().size() >= n; }, t);
  }
  std::vector<Clock::time_point> closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  std::vector<Clock::time_point> opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  std::vector<json> msgs() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  bool returned() const { return returned_; }

  Signal sig;

 private:
  void note(std::vector<Clock::time_point>& v) {
    {
      std::lock_guard lock(mu_);
      v.push_back(Clock::now());
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> opens_, closes_;
  std::vector<json> msgs_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

size_t countLines(const test::LogCapture& log, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(ReconnectDelay, FollowsTheTable) {
  const int64_t want[] = {1000, 1600, 2560, 4096, 6553, 10485, 15000, 15000, 15000};
  for (int n = 0; n < 9; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(reconnectDelay(n).count(), want[n]);
  }
  EXPECT_EQ(reconnectDelay(60).count(), 15000);
  SignalTiming product;
  EXPECT_EQ(product.pingEvery, 25s);
  EXPECT_EQ(product.afterLoss, 1s);
  EXPECT_EQ(product.handshakeTimeout, 45s);
}

// The whole table, timed by a manual clock: no attempt before its delay has
// passed, one as soon as it has; one log line and one onClose per failed
// attempt.
TEST(Signal, UnreachableServerRetriesAlongTheTable) {
  test::LogCapture log;
  ManualClock clock;
  ManualSequence timers(clock, "signal-timers");
  Client c(deadURL(), SignalTiming{.timers = &timers});
  c.start();
  for (int n = 0; n < 9; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(c.waitCloses(n + 1));
    EXPECT_EQ(timers.AdvanceBy(reconnectDelay(n) - 1ms), 0) << "retried early";
    EXPECT_EQ(c.closes().size(), static_cast<size_t>(n + 1));
    EXPECT_EQ(timers.AdvanceBy(1ms), 1);
  }
  ASSERT_TRUE(c.waitCloses(10));
  c.stop();
  EXPECT_TRUE(c.opens().empty());
  EXPECT_EQ(countLines(log, "sinyal bağlantı hatası:"), c.closes().size());
}

// A lost connection: one onClose, and the next attempt 1 s later.
TEST(Signal, LostConnectionClosesOnceAndWaitsOneSecond) {
  ManualClock clock;
  ManualSequence timers(clock, "signal-timers");
  auto srv = std::make_unique<test::ScriptServer>();
  ASSERT_TRUE(srv->ok());
  Client c(srv->url(), SignalTiming{.timers = &timers});
  c.start();
  ASSERT_TRUE(c.waitOpens(1));
  EXPECT_TRUE(c.sig.Connected());
  srv->CloseAll();
  ASSERT_TRUE(c.waitCloses(1));
  EXPECT_EQ(timers.AdvanceBy(999ms), 0);
  EXPECT_EQ(srv->connections().size(), 1u);
  EXPECT_EQ(timers.AdvanceBy(1ms), 1);
  ASSERT_TRUE(srv->WaitConnections(2, 3s));
  EXPECT_EQ(c.closes().size(), 1u);
}

// Failures, then a connection, then a loss and failures again: the retries
// after the loss start from the first delay, not where the old series left.
TEST(Signal, RetriesAfterALossStartAgainAtTheFirstDelay) {
  ManualClock clock;
  ManualSequence timers(clock, "signal-timers");
  const int port = deadPort();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  Client c(url, SignalTiming{.timers = &timers});
  c.start();
  for (int n = 0; n < 4; ++n) {
    ASSERT_TRUE(c.waitCloses(n + 1));
    ASSERT_EQ(timers.AdvanceBy(reconnectDelay(n)), 1);
  }
  ASSERT_TRUE(c.waitCloses(5));  // attempts 0..4 failed; the next waits 6553 ms
  auto srv = std::make_unique<test::ScriptServer>(port);
  ASSERT_TRUE(srv->ok());
  ASSERT_EQ(timers.AdvanceBy(reconnectDelay(4)), 1);
  ASSERT_TRUE(c.waitOpens(1));
  srv.reset();  // closes the connection and stops listening
  ASSERT_TRUE(c.waitCloses(6));
  ASSERT_EQ(timers.AdvanceBy(1s), 1);  // the wait after the loss
  ASSERT_TRUE(c.waitCloses(7));
  EXPECT_EQ(timers.AdvanceBy(reconnectDelay(0) - 1ms), 0);  // attempt 0 again...
  EXPECT_EQ(timers.AdvanceBy(1ms), 1);                      // ...not attempt 5
  ASSERT_TRUE(c.waitCloses(8));
}

TEST(Signal, OnlyJsonObjectsAreDelivered) {
  test::ScriptServer srv;
  Client c(srv.url());
  c.start();
  ASSERT_TRUE(c.waitOpens(1));
  srv.SendText("[1,2,3]");
  srv.SendText("not json");
  srv.SendText("42");
  srv.SendText("{\"t\":");
  srv.SendBinary(R"({"t":"bin"})");
  srv.SendText(R"({"t":"txt","n":1})");
  ASSERT_TRUE(c.waitUntil([&] { return c.msgs().size() >= 2; }));
  auto m = c.msgs();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], json({{"t", "bin"}}));
  EXPECT_EQ(m[1], json({{"t", "txt"}, {"n", 1}}));
  EXPECT_TRUE(c.sig.Connected());
  EXPECT_TRUE(c.closes().empty());
}

// Messages up to the bound arrive whole (libsoup's own default would
// refuse them above 128 KiB); a longer one ends the connection unread.
TEST(Signal, IncomingMessagesAreBoundedInSize) {
  test::ScriptServer srv;
  Client c(srv.url());
  c.start();
  ASSERT_TRUE(c.waitOpens(1));
  auto sized = [](size_t bytes) {
    const std::string head = R"({"t":"big","d":")", tail = "\"}";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  srv.SendText(sized(kMaxSignalMessage));
  ASSERT_TRUE(c.waitUntil([&] { return !c.msgs().empty(); }, 60s));
  EXPECT_EQ(c.msgs()[0]["d"].get<std::string>().size(), kMaxSignalMessage - 18);
  EXPECT_TRUE(c.closes().empty());

  srv.SendText(sized(kMaxSignalMessage + 1));
  ASSERT_TRUE(c.waitCloses(1, 60s));
  EXPECT_EQ(c.msgs().size(), 1u);
}

TEST(Signal, SendOnlyWhileConnected) {
  test::ScriptServer srv;
  Client c(srv.url(), SignalTiming{.afterLoss = 5s});
  EXPECT_FALSE(c.sig.Send(json{{"t", "early"}}));  // not running yet
  c.start();
  ASSERT_TRUE(c.waitOpens(1));
  EXPECT_TRUE(c.sig.Send(json{{"t", "one"}}));
  ASSERT_TRUE(srv.WaitReceived(1));
  srv.CloseAll();
  ASSERT_TRUE(c.waitCloses(1));
  EXPECT_FALSE(c.sig.Connected());
  EXPECT_FALSE(c.sig.Send(json{{"t", "lost"}}));
  std::this_thread::sleep_for(100ms);
  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, R"({"t":"one"})");
}

// The closing handshake with a server that answers it ends the run: libsoup
// would wait 5 s for a server that keeps its end open, and the bound sits
// well below that.
TEST(Signal, StopWhileConnectedClosesOnceAndReturns) {
  test::ScriptServer srv;
  Client c(srv.url());
  c.start();
  ASSERT_TRUE(c.waitOpens(1));
  c.sig.Stop();
  ASSERT_TRUE(c.waitUntil([&] { return c.returned(); }, 3s));
  EXPECT_EQ(c.closes().size(), 1u);
  EXPECT_TRUE(c.sig.isStopped());
  EXPECT_FALSE(c.sig.Connected());
  EXPECT_TRUE(srv.WaitOpen(0));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv.connections().size(), 1u);
  EXPECT_FALSE(c.sig.Send(json{{"t", "after"}}));
}

// Nothing is left to wait for once stopped: a long retry wait ends at once,
// so the owner's shutdown is not held up by it.
TEST(Signal, StopCutsARetryWaitShort) {
  // A wait of an hour: only the stop can end it within the test.
  Client c(deadURL(), SignalTiming{.retryDelay = [](int) { return ms(3'600'000); }});
  c.start();
  ASSERT_TRUE(c.waitCloses(1));
  c.sig.Stop();
  ASSERT_TRUE(c.waitUntil([&] { return c.returned(); }, 60s));
  EXPECT_EQ(c.closes().size(), 1u);
}

// Pings every 25 s from the opening of each connection, and none on a
// connection that ends sooner.
TEST(Signal, PingsOnlyOnConnectionsOlderThanTheInterval) {
  ManualClock clock;
  ManualSequence timers(clock, "signal-timers");
  test::ScriptServer srv;
  Client c(srv.url(), SignalTiming{.timers = &timers});
  c.start();
  ASSERT_TRUE(c.waitOpens(1));
  EXPECT_EQ(timers.AdvanceBy(25s - 1ms), 0);
  EXPECT_EQ(timers.AdvanceBy(1ms), 1);
  ASSERT_TRUE(srv.WaitReceived(1));
  EXPECT_EQ(timers.AdvanceBy(25s), 1);
  ASSERT_TRUE(srv.WaitReceived(2));
  srv.CloseAll();
  ASSERT_TRUE(c.waitCloses(1));
  EXPECT_EQ(timers.AdvanceBy(1s), 1);  // the wait after the loss, and no ping
  ASSERT_TRUE(c.waitOpens(2));
  EXPECT_EQ(timers.AdvanceBy(25s - 1ms), 0);
  srv.CloseAll();  // connection 1 lived just under the interval: no ping
  ASSERT_TRUE(c.waitCloses(2));
  c.stop();

  const auto received = srv.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) {
    EXPECT_EQ(r.text, R"({"t":"ping"})");
    EXPECT_EQ(r.conn, 0);
  }
}

// Writes from several threads never interleave and keep each thread's order.
TEST(Signal, ConcurrentSendsKeepOrder) {
  test::ScriptServer srv;
  Client c(srv.url());
  c.start();
  ASSERT_TRUE(c.waitOpens(1));
  constexpr int kThreads = 4, kEach = 200;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) c.sig.Send(json{{"t", "n"}, {"th", t}, {"i", i}});
      });
  }
  ASSERT_TRUE(srv.WaitReceived(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& r : srv.received()) {
    auto m = parseJSON(r.text);
    ASSERT_TRUE(m) << r.text;
    const int th = (*m)["th"], i = (*m)["i"];
    EXPECT_EQ(i, next[th]++);
  }
}

// A proxy from the environment carries the connection, so a corporate proxy
// works without any desktop proxy service. For "wss" GIO tunnels with
// CONNECT; for plain "ws" libsoup forwards the request itself.
TEST(Signal, ConnectsThroughTheProxyFromTheEnvironment) {
  struct Case {
    const char* url;
    const char* var;
    const char* want;  // start of the request the proxy sees
  } cases[] = {
      {"wss://signal.qel-test.example:8443/ws", "https_proxy",
       "CONNECT signal.qel-test.example:8443 "},
      {"ws://signal.qel-test.example:8080/ws", "http_proxy",
       "GET ws://signal.qel-test.example:8080/ws "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    std::string request;
    std::thread proxyThread([&] {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) request.assign(buf, static_cast<size_t>(n));
      ::close(fd);  // the attempt fails after reaching the proxy
    });

    test::ScopedEnv h("http_proxy", nullptr), H("HTTP_PROXY", nullptr);
    test::ScopedEnv hs("https_proxy", nullptr), HS("HTTPS_PROXY", nullptr);
    test::ScopedEnv al("all_proxy", nullptr), AL("ALL_PROXY", nullptr);
    test::ScopedEnv np("no_proxy", nullptr), NP("NO_PROXY", nullptr);
    test::ScopedEnv use(tc.var, proxy.c_str());
    Client c(tc.url);
    c.start();
    proxyThread.join();
    ASSERT_TRUE(c.waitCloses(1));
    c.stop();
    ::close(lfd);
    EXPECT_EQ(request.rfind(tc.want, 0), 0u) << request;
    EXPECT_EQ(request.find("Sec-WebSocket-Extensions"), std::string::npos) << request;
    EXPECT_EQ(request.find("Accept-Encoding"), std::string::npos) << request;
  }
}

// A server that accepts the TCP connection but never answers the upgrade.
TEST(Signal, HandshakeTimesOut) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);  // the kernel accepts; nobody reads
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);

  // The deadline runs on the manual clock: the attempt ends when, and only
  // when, the test moves time past it.
  test::LogCapture log;
  ManualClock clock;
  ManualSequence timers(clock, "signal-timers");
  Client c("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws",
           SignalTiming{.retryDelay = [](int) { return ms(5000); },
                        .handshakeTimeout = 300ms,
                        .timers = &timers});
  c.start();
  ASSERT_TRUE(c.waitUntil([&] { return timers.HasPending(); }, 10s));  // connecting
  EXPECT_EQ(timers.AdvanceBy(299ms), 0);
  EXPECT_TRUE(c.closes().empty());
  EXPECT_EQ(timers.AdvanceBy(1ms), 1);
  ASSERT_TRUE(c.waitCloses(1, 30s));
  c.stop();
  ::close(lfd);
  EXPECT_TRUE(log.Contains("sinyal bağlantı hatası: el sıkışma 300 ms içinde tamamlanmadı"))
      << log.lines().front();
}

// "wss" means TLS: against a server that answers in plain text the
// handshake fails in TLS, which also shows that a TLS backend is present.
TEST(Signal, SecureSchemeUsesTLS) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread plain([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)!::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(fd);
  });

  test::LogCapture log;
  Client c("wss://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws",
           SignalTiming{.retryDelay = [](int) { return ms(5000); }});
  c.start();
  plain.join();
  // Loading the TLS backend is slow under the sanitizers.
  ASSERT_TRUE(c.waitCloses(1, 30s));
  c.stop();
  ::close(lfd);
  EXPECT_TRUE(c.opens().empty());
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].find("TLS support is not available"), std::string::npos)
      << log.lines()[0];
}

TEST(ProxyFromEnv, MapsSchemesAndExceptions) {
  auto lookup = [](GProxyResolver* r, const char* uri) {
    gchar** p = g_proxy_resolver_lookup(r, uri, nullptr, nullptr);
    std::string first = p && p[0] ? p[0] : "";
    g_strfreev(p);
    return first;
  };
  {
    test::ScopedEnv h("http_proxy", "proxy.lan:3128");
    test::ScopedEnv hs("HTTPS_PROXY", "http://secure.lan:3129");
    test::ScopedEnv hs2("https_proxy", nullptr);
    test::ScopedEnv np("no_proxy", "localhost, .inside.lan");
    test::ScopedEnv A("all_proxy", nullptr);
    GProxyResolver* r = proxyResolverFromEnv();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(lookup(r, "ws://signal.example:80/ws"), "http://proxy.lan:3128");
    EXPECT_EQ(lookup(r, "wss://signal.example/ws"), "http://secure.lan:3129");
    EXPECT_EQ(lookup(r, "wss://signal.inside.lan/ws"), "direct://");
    EXPECT_EQ(lookup(r, "ws://localhost:8080/ws"), "direct://");
    g_object_unref(r);
  }
  {
    test::ScopedEnv h("http_proxy", nullptr), H("HTTP_PROXY", nullptr);
    test::ScopedEnv hs("https_proxy", nullptr), HS("HTTPS_PROXY", nullptr);
    test::ScopedEnv a("all_proxy", nullptr), A("ALL_PROXY", nullptr);
    EXPECT_EQ(proxyResolverFromEnv(), nullptr);  // direct
  }
  {
    test::ScopedEnv h("http_proxy", "proxy.lan:3128");
    test::ScopedEnv np("no_proxy", "*");
    EXPECT_EQ(proxyResolverFromEnv(), nullptr);
  }
}

}  // namespace
}  // namespace qel

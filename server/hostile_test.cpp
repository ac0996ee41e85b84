// The server as a hostile client meets it: raw WebSocket frames, slow and
// oversized HTTP, lock-out attempts, weak TLS, files changing under a
// download. Each client here writes exactly the bytes it means to.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/config.h"
#include "server/signal_server.h"
#include "tests/support/raw_client.h"
#include "tests/support/self_signed.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using server::ServerConfig;
using test::RawClient;
using test::TlsOptions;

TlsOptions tls(int maxVersion = 0, const std::string& ciphers = {}) {
  TlsOptions t;
  t.on = true;
  t.maxVersion = maxVersion;
  t.ciphers = ciphers;
  return t;
}

std::unique_ptr<SignalServer> start(const ServerConfig& c) {
  auto s = SignalServer::Start(c);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

std::string registerHost(RawClient& host, const std::string& secret) {
  host.SendText(dumpJSON(json{{"t", "hello-host"}, {"deviceSecret", secret}}));
  auto reg = host.Take("registered");
  return reg ? str(*reg, "id") : std::string();
}

// A WebSocket client that the server sees at addr (through X-Forwarded-For).
std::unique_ptr<RawClient> wsFrom(uint16_t port, const std::string& addr) {
  auto c = std::make_unique<RawClient>();
  EXPECT_TRUE(c->Connect(port)) << c->error();
  EXPECT_TRUE(c->Upgrade("X-Forwarded-For: " + addr + "\r\n"));
  return c;
}

// "session" or the error code the server answers a connect with.
std::string connectTo(RawClient& viewer, const std::string& id, std::string* sid = nullptr) {
  viewer.SendText(dumpJSON(json{{"t", "connect"}, {"id", id}}));
  for (int i = 0; i < 100; ++i) {
    auto f = viewer.ReadFrame();
    if (f.opcode != 1) return "(closed)";
    auto m = parseJSON(f.payload);
    if (!m) continue;
    if (str(*m, "t") == "session") {
      if (sid) *sid = str(*m, "sid");
      return "session";
    }
    if (str(*m, "t") == "error") return str(*m, "code");
  }
  return "(no answer)";
}

TEST(HostileHttp, AFileRewrittenInPlaceDuringATlsDownloadDoesNotEndTheServer) {
  test::TempDir dir;
  test::WriteSelfSigned(dir.file("cert.pem"), dir.file("key.pem"));
  std::filesystem::create_directories(dir.file("indir"));
  const std::string big = dir.file("indir/app.zip");
  std::ofstream(big) << std::string(48 << 20, 'z');
  std::ofstream(dir.file("indir/versions.json")) << "{}";
  test::ServerProcess server(QEL_SIGNAL_SERVER_BIN,
                             {"--cert=" + dir.file("cert.pem"), "--key=" + dir.file("key.pem"),
                              "--indir=" + dir.file("indir")});
  ASSERT_NE(server.port(), 0);

  RawClient slow;
  ASSERT_TRUE(slow.Connect(server.port(), tls())) << slow.error();
  ASSERT_TRUE(slow.Write("GET /indir/app.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_NE(slow.StatusLine().find(" 200 "), std::string::npos);
  ASSERT_FALSE(slow.Read(4096).empty());
  // Copied over in place, shorter, as a careless publish would.
  std::ofstream(big, std::ios::trunc) << "new";
  slow.WaitClosed(20s);  // whatever the server makes of it, it must not end

  RawClient next;
  ASSERT_TRUE(next.Connect(server.port(), tls())) << next.error();
  ASSERT_TRUE(next.Write("GET /indir/versions.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(next.StatusLine().find(" 200 "), std::string::npos);
  EXPECT_TRUE(server.Alive()) << "status " << server.status();
}

TEST(HostileWebSocket, AMessageIsBoundedAcrossItsFragments) {
  ServerConfig c;
  c.limits.maxMessage = 4096;
  auto server = start(c);
  ASSERT_TRUE(server);

  // Within the limit, a fragmented message is one message.
  RawClient fine;
  ASSERT_TRUE(fine.Connect(server->port()));
  ASSERT_TRUE(fine.Upgrade());
  const std::string ping = dumpJSON(json{{"t", "ping"}, {"pad", std::string(3000, 'p')}});
  fine.SendFrame(1, false, ping.substr(0, 1000));
  fine.SendFrame(9, true, "in between");  // a control frame may interleave
  fine.SendFrame(0, false, ping.substr(1000, 1000));
  fine.SendFrame(0, true, ping.substr(2000));
  EXPECT_TRUE(fine.Take("pong"));

  // Fragments each far under the limit that together exceed it.
  RawClient hog;
  ASSERT_TRUE(hog.Connect(server->port()));
  ASSERT_TRUE(hog.Upgrade());
  hog.SendFrame(1, false, std::string(1000, 'a'));
  for (int i = 0; i < 200; ++i)
    if (!hog.SendFrame(0, false, std::string(1000, 'a'))) break;
  EXPECT_EQ(hog.CloseCode(), 1009);

  fine.SendText(dumpJSON(json{{"t", "ping"}}));
  EXPECT_TRUE(fine.Take("pong"));
}

TEST(HostileWebSocket, ControlFramesAndFragmentsCountAgainstTheByteBudget) {
  ServerConfig c;
  c.limits.bytesPerMinute = 65536;
  auto server = start(c);
  ASSERT_TRUE(server);
  RawClient flood;
  ASSERT_TRUE(flood.Connect(server->port()));
  ASSERT_TRUE(flood.Upgrade());
  for (int i = 0; i < 700; ++i) flood.SendFrame(9, true, std::string(120, 'x'));
  flood.SendText(dumpJSON(json{{"t", "ping"}}));
  // 84 000 bytes of pings within the minute: the message after them is dropped
  // (or the connection closed), not answered.
  EXPECT_FALSE(flood.Take("pong", 1500ms));
}

TEST(HostileHttp, ARequestBodyIsRefusedFromItsHeaders) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("indir"));
  std::ofstream(dir.file("indir/a.json")) << "{}";
  ServerConfig c;
  c.indirDir = dir.file("indir");
  auto server = start(c);
  ASSERT_TRUE(server);
  const char* kCases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 314572800\r\n\r\n",
      "GET /indir/a.json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /config.json HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n"
      "Expect: 100-continue\r\n\r\n",
      "GET /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n",
  };
  for (const char* request : kCases) {
    SCOPED_TRACE(request);
    RawClient c;
    ASSERT_TRUE(c.Connect(server->port()));
    ASSERT_TRUE(c.Write(request));
    c.Write(std::string(4096, 'b'));  // the start of the body, never the rest
    EXPECT_NE(c.StatusLine().find(" 413 "), std::string::npos);
    EXPECT_TRUE(c.WaitClosed());
  }
  // Requests without a body are served as before.
  auto ok = test::HttpGet(server->consoleUrl() + "indir/a.json");
  EXPECT_EQ(ok.status, 200);
}

TEST(HostileHttp, HeadersThatDoNotArriveInTimeCloseTheConnection) {
  ServerConfig c;
  c.limits.headerTimeoutMs = 300;
  auto server = start(c);
  ASSERT_TRUE(server);
  struct Case {
    const char* what;
    const char* sent;
  } kCases[] = {
      {"nothing at all", ""},
      {"half a request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    RawClient c;
    ASSERT_TRUE(c.Connect(server->port()));
    c.Write(k.sent);
    bool closed = false;
    // A byte now and then does not keep it open.
    for (int i = 0; i < 40 && !closed; ++i) {
      c.Write("a");
      closed = c.WaitClosed(250ms);
    }
    EXPECT_TRUE(closed);
  }
  // A prompt request is served, also when it comes in pieces.
  RawClient prompt;
  ASSERT_TRUE(prompt.Connect(server->port()));
  ASSERT_TRUE(prompt.Write("GET /config.json HTTP/1.1\r\n"));
  ASSERT_TRUE(prompt.Write("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(prompt.StatusLine().find(" 200 "), std::string::npos);
}

TEST(HostileHttp, PlainConnectionsPerAddressAreCapped) {
  ServerConfig c;
  c.limits.connectionsPerAddress = 3;
  auto server = start(c);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(held.back()->Connect(server->port()));
  }
  RawClient extra;
  ASSERT_TRUE(extra.Connect(server->port()));
  EXPECT_TRUE(extra.WaitClosed());
  // Another address is not affected, and a held connection still works.
  RawClient other;
  ASSERT_TRUE(other.Connect(server->port(), {}, "127.0.0.2"));
  ASSERT_TRUE(other.Write("GET /config.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(other.StatusLine().find(" 200 "), std::string::npos);
  ASSERT_TRUE(held[0]->Write("GET /config.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(held[0]->StatusLine().find(" 200 "), std::string::npos);
  // A place frees up when one closes.
  held.pop_back();
  for (int i = 0; i < 50; ++i) {
    RawClient attempt;
    ASSERT_TRUE(attempt.Connect(server->port()));
    attempt.Write("GET /config.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (attempt.StatusLine(1000ms).find(" 200 ") != std::string::npos) break;
    ASSERT_LT(i, 49) << "no place freed";
  }
}

// A stranger who knows a device's ID spends only its own share of the
// limits: the technician at another address still gets through.
TEST(HostileLockout, AStrangerCannotLockATechnicianOut) {
  ServerConfig c;
  c.trustProxy = true;
  c.limits.sessionsPerViewer = 100;
  c.limits.connectsPerAddress = 1000;
  auto server = start(c);
  ASSERT_TRUE(server);
  auto host = wsFrom(server->port(), "192.0.2.10");
  const std::string id = registerHost(*host, std::string(64, 'a'));
  ASSERT_FALSE(id.empty());

  // Connects from two stranger connections until each is refused.
  std::vector<std::string> answers;
  for (const char* addr : {"198.51.100.7", "198.51.100.7"}) {
    auto stranger = wsFrom(server->port(), addr);
    for (int i = 0; i < 15; ++i) answers.push_back(connectTo(*stranger, id));
  }
  EXPECT_NE(std::find(answers.begin(), answers.end(), "rate-limited"), answers.end());

  auto tech = wsFrom(server->port(), "203.0.113.9");
  EXPECT_EQ(connectTo(*tech, id), "session");
}

TEST(HostileLockout, ASessionRelaysAFewProofsThenEnds) {
  ServerConfig c;
  c.limits.proofsPerSession = 3;
  auto server = start(c);
  ASSERT_TRUE(server);
  auto host = wsFrom(server->port(), "-");
  auto viewer = wsFrom(server->port(), "-");
  const std::string id = registerHost(*host, std::string(64, 'b'));
  std::string sid;
  ASSERT_EQ(connectTo(*viewer, id, &sid), "session");
  ASSERT_TRUE(host->Take("incoming"));
  for (int i = 0; i < 10; ++i)
    viewer->SendText(dumpJSON(json{{"t", "auth"}, {"sid", sid}, {"proof", std::to_string(i)}}));
  int relayed = 0;
  std::optional<json> bye;
  for (int i = 0; i < 20 && !bye; ++i) {
    auto f = host->ReadFrame();
    if (f.opcode != 1) break;
    auto m = parseJSON(f.payload);
    if (str(*m, "t") == "auth") ++relayed;
    if (str(*m, "t") == "bye") bye = *m;
  }
  EXPECT_EQ(relayed, 3);
  ASSERT_TRUE(bye);
  EXPECT_EQ(str(*bye, "reason"), "too-many-attempts");
  auto vbye = viewer->Take("bye");
  ASSERT_TRUE(vbye);
  EXPECT_EQ(str(*vbye, "reason"), "too-many-attempts");
}

// Addresses of one IPv6 /64 are one client to every per-address limit.
TEST(HostileLockout, AnIpv6SlashSixtyFourIsOneAddress) {
  ServerConfig c;
  c.trustProxy = true;
  c.limits.connectsPerAddress = 4;
  auto server = start(c);
  ASSERT_TRUE(server);
  std::vector<std::string> answers;
  for (int i = 1; i <= 6; ++i) {
    auto v = wsFrom(server->port(), "2001:db8:1:2::" + std::to_string(i));
    answers.push_back(connectTo(*v, "123456789"));
  }
  EXPECT_EQ(answers.back(), "rate-limited");
  auto elsewhere = wsFrom(server->port(), "2001:db8:1:3::1");
  EXPECT_EQ(connectTo(*elsewhere, "123456789"), "offline");
}

// The accept queue of the IPv4 loopback listener on port, as the kernel
// reports it (-1 when not found).
int listenBacklog(uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << TCP_LISTEN;
  int found = -1;
  if (::send(fd, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req)) {
    alignas(nlmsghdr) char buf[1 << 16];
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(m->id.idiag_sport) == port) found = static_cast<int>(m->idiag_wqueue);
      }
    }
  }
  ::close(fd);
  return found;
}

// Thousands of hosts reconnect at once after a restart: their connections
// must queue, not be dropped and retried for minutes.
TEST(HostileHttp, TheListenQueueTakesABurstOfReconnects) {
  auto server = start(ServerConfig{});
  ASSERT_TRUE(server);
  int somaxconn = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  EXPECT_EQ(listenBacklog(server->port()), std::min(somaxconn, 4096));
}

TEST(HostileTls, OnlyForwardSecretAeadSuitesAreAccepted) {
  test::TempDir dir;
  test::WriteSelfSigned(dir.file("cert.pem"), dir.file("key.pem"), /*rsa=*/true);
  test::ServerProcess server(QEL_SIGNAL_SERVER_BIN,
                             {"--cert=" + dir.file("cert.pem"), "--key=" + dir.file("key.pem")});
  ASSERT_NE(server.port(), 0);
  struct Case {
    int maxVersion;
    const char* ciphers;
    bool accepted;
  } kCases[] = {
      {TLS1_2_VERSION, "AES128-SHA", false},            // no forward secrecy
      {TLS1_2_VERSION, "AES128-GCM-SHA256", false},     // AEAD, still no forward secrecy
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},  // forward secret, not AEAD
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      {0, "", true},  // 1.3
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.ciphers);
    RawClient c;
    EXPECT_EQ(c.Connect(server.port(), tls(k.maxVersion, k.ciphers)), k.accepted) << c.error();
  }
  EXPECT_TRUE(server.Alive());
}

}  // namespace
}  // namespace qel

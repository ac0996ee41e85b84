// Two server processes with one Redis: a viewer on the first reaches a host
// registered on the second, and the session's messages flow both ways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

extern char** environ;

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::WsClient;

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A child process, terminated and reaped when the test ends, pass or fail.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// Waits until check() holds, up to the deadline, looking every 20 ms.
template <typename F>
bool WaitFor(F check, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TwoServersOneRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    redisPort_ = freePort();
    ASSERT_NO_FATAL_FAILURE(startRedis());
    for (int i = 0; i < 2; ++i) {
      const std::string portFile = dir_.file("port" + std::to_string(i));
      servers_.push_back(std::make_unique<Child>(std::vector<std::string>{
          QEL_SIGNAL_SERVER_BIN, "--port=0", "--redis=127.0.0.1:" + std::to_string(redisPort_),
          "--port-file=" + portFile,
          // The restart test asks again and again until Redis is back.
          "--connects-per-id=1000", "--connects-per-ip=1000"}));
      std::string port;
      ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(std::ifstream(portFile) >> port); }));
      urls_.push_back("ws://127.0.0.1:" + port + "/ws");
    }
  }

  // A fresh Redis without persistence on redisPort_.
  void startRedis() {
    redis_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/redis-server", "--port", std::to_string(redisPort_), "--bind", "127.0.0.1",
        "--save", "", "--appendonly", "no", "--dir", dir_.path(), "--loglevel", "warning"});
    ASSERT_TRUE(redis_->started()) << "redis-server (Debian package redis-server) is needed";
    ASSERT_TRUE(WaitFor([&] {
      redisContext* c = redisConnect("127.0.0.1", redisPort_);
      bool up = c && !c->err;
      if (up) {
        auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
        up = r && r->type == REDIS_REPLY_STATUS;
        if (r) freeReplyObject(r);
      }
      if (c) redisFree(c);
      return up;
    }));
  }

  // One command on a connection of the test's own; its reply as text.
  std::string redisText(const std::vector<std::string>& args) {
    redisContext* c = redisConnect("127.0.0.1", redisPort_);
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    std::string out = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "";
    if (r) freeReplyObject(r);
    redisFree(c);
    return out;
  }

  test::TempDir dir_;
  uint16_t redisPort_ = 0;
  std::unique_ptr<Child> redis_;
  std::vector<std::unique_ptr<Child>> servers_;
  std::vector<std::string> urls_;
};

std::string registerHost(WsClient& host, const std::string& secret) {
  host.send(json{{"t", "hello-host"}, {"deviceSecret", secret}});
  auto reg = host.Take("registered");
  return reg ? str(*reg, "id") : std::string();
}

TEST_F(TwoServersOneRedis, AViewerOnOneReachesAHostOnTheOther) {
  WsClient host(urls_[1]), viewer(urls_[0]);
  ASSERT_TRUE(host.connected() && viewer.connected());
  const std::string id = registerHost(host, randomHex(32).value());
  ASSERT_FALSE(id.empty());

  viewer.send(json{{"t", "connect"}, {"id", id}, {"name", "Ayşe"}, {"tech", "t-1"}});
  auto session = viewer.Take("session");
  ASSERT_TRUE(session);
  const std::string sid = str(*session, "sid");
  auto incoming = host.Take("incoming", sid);
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)["from"], json({{"name", "Ayşe"}, {"tech", "t-1"}}));

  host.send(json{{"t", "challenge"}, {"sid", sid}, {"nonce", "n1"}});
  auto challenge = viewer.Take("challenge", sid);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(str(*challenge, "nonce"), "n1");
  viewer.send(json{{"t", "auth"}, {"sid", sid}, {"proof", "p1"}});
  auto auth = host.Take("auth", sid);
  ASSERT_TRUE(auth);
  EXPECT_EQ(str(*auth, "proof"), "p1");
  host.send(json{{"t", "auth-result"}, {"sid", sid}, {"ok", true}});
  ASSERT_TRUE(viewer.Take("auth-result", sid));
  for (int i = 0; i < 5; ++i) {
    host.send(json{{"t", "signal"}, {"sid", sid}, {"data", {{"n", i}}}});
    viewer.send(json{{"t", "signal"}, {"sid", sid}, {"data", {{"n", -i}}}});
  }
  for (int i = 0; i < 5; ++i) {
    // Order is kept in both directions.
    auto toViewer = viewer.Take("signal", sid);
    auto toHost = host.Take("signal", sid);
    ASSERT_TRUE(toViewer && toHost);
    EXPECT_EQ((*toViewer)["data"]["n"], i);
    EXPECT_EQ((*toHost)["data"]["n"], -i);
  }
  host.send(json{{"t", "path"}, {"sid", sid}, {"local", "host"}, {"relay", ""}});
  EXPECT_TRUE(viewer.Take("path", sid));

  viewer.Close();
  auto bye = host.Take("bye", sid);
  ASSERT_TRUE(bye);
  EXPECT_EQ(str(*bye, "reason"), "peer-disconnected");
}

TEST_F(TwoServersOneRedis, IdsAreSharedAndTheNewestHostHoldsIt) {
  WsClient first(urls_[1]);
  const std::string secret = randomHex(32).value();
  const std::string id = registerHost(first, secret);
  ASSERT_FALSE(id.empty());
  WsClient second(urls_[0]);
  EXPECT_EQ(registerHost(second, secret), id);
  auto err = first.Take("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(str(*err, "code"), "replaced");

  // Viewers on either process now reach the second host.
  WsClient v0(urls_[0]), v1(urls_[1]);
  for (WsClient* v : {&v0, &v1}) {
    v->send(json{{"t", "connect"}, {"id", id}});
    auto s = v->Take("session");
    ASSERT_TRUE(s);
    EXPECT_TRUE(second.Take("incoming", str(*s, "sid")));
  }
  // A device nobody registered is offline everywhere.
  v0.send(json{{"t", "connect"}, {"id", "987654321"}});
  auto off = v0.Take("error");
  ASSERT_TRUE(off);
  EXPECT_EQ(str(*off, "code"), "offline");
}

TEST_F(TwoServersOneRedis, AHostThatLeavesEndsItsRemoteViewersSessions) {
  auto host = std::make_unique<WsClient>(urls_[1]);
  WsClient viewer(urls_[0]);
  const std::string id = registerHost(*host, randomHex(32).value());
  viewer.send(json{{"t", "connect"}, {"id", id}});
  const std::string sid = str(*viewer.Take("session"), "sid");
  ASSERT_TRUE(host->Take("incoming", sid));
  host.reset();
  auto bye = viewer.Take("bye", sid);
  ASSERT_TRUE(bye);
  EXPECT_EQ(str(*bye, "reason"), "host-offline");
  viewer.send(json{{"t", "connect"}, {"id", id}});
  auto off = viewer.Take("error");
  ASSERT_TRUE(off);
  EXPECT_EQ(str(*off, "code"), "offline");
}

// Whatever Redis holds is checked before use: a damaged entry is an error,
// never an ID handed to a host.
TEST_F(TwoServersOneRedis, ValuesReadFromRedisAreChecked) {
  const std::string secret = randomHex(32).value();
  const std::string key = redisText({"GET", "qel:idkey"});
  ASSERT_EQ(key.size(), 64u);
  redisText({"SET", "qel:dev:" + hmacSha256Hex(key, secret), "12\"}<script>"});
  WsClient host(urls_[0]);
  host.send(json{{"t", "hello-host"}, {"deviceSecret", secret}});
  auto e = host.Take("error");
  ASSERT_TRUE(e);
  EXPECT_EQ(str(*e, "code"), "unavailable");
  EXPECT_FALSE(host.Take("registered", {}, 200ms));
}

// Redis losing its data while both processes stay linked (a flush, a
// failover to an empty replica): the hosts are announced again promptly.
TEST_F(TwoServersOneRedis, HostsAreAnnouncedAgainWhenRedisLosesItsData) {
  WsClient host(urls_[1]);
  const std::string id = registerHost(host, randomHex(32).value());
  ASSERT_FALSE(id.empty());
  redisText({"FLUSHALL"});
  WsClient viewer(urls_[0]);
  std::string sid;
  ASSERT_TRUE(WaitFor(
      [&] {
        viewer.send(json{{"t", "connect"}, {"id", id}});
        for (;;) {
          if (auto s = viewer.Take("session", {}, 100ms)) {
            sid = str(*s, "sid");
            return true;
          }
          if (viewer.Take("error", {}, 100ms)) return false;
        }
      },
      6s));
  EXPECT_TRUE(host.Take("incoming", sid));
}

// Redis restarting empty: the processes link up again, announce their hosts
// again, and a viewer on one reaches a host on the other as before.
TEST_F(TwoServersOneRedis, TheyFindEachOtherAgainAfterRedisRestarts) {
  WsClient host(urls_[1]);
  const std::string id = registerHost(host, randomHex(32).value());
  ASSERT_FALSE(id.empty());
  redis_.reset();
  ASSERT_NO_FATAL_FAILURE(startRedis());
  WsClient viewer(urls_[0]);
  // Until both processes are back on Redis the device reads as offline.
  std::string sid;
  ASSERT_TRUE(WaitFor(
      [&] {
        viewer.send(json{{"t", "connect"}, {"id", id}});
        for (;;) {
          if (auto s = viewer.Take("session", {}, 100ms)) {
            sid = str(*s, "sid");
            return true;
          }
          if (viewer.Take("error", {}, 100ms)) return false;
        }
      },
      20s));
  EXPECT_TRUE(host.Take("incoming", sid));
  host.send(json{{"t", "challenge"}, {"sid", sid}, {"nonce", "n"}});
  EXPECT_TRUE(viewer.Take("challenge", sid));
}

}  // namespace
}  // namespace qel

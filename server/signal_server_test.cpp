// The local signaling server program as the run script starts it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/signal_server_fixture.h"
#include "tests/support/temp_dir.h"

// Exercises the signaling server from outside, once as a spawned program and otherwise in-process
// on a loopback port. Clients are SignalViewer objects that send JSON messages and wait with Take
// for a reply of a given type; the same class plays host or viewer, depending on what it sends. A
// host has to register first, because a viewer's session request needs the id from the
// "registered" reply.
extern char** environ;

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(SignalServerProgram, WritesItsPortAndServesUntilTerminated) {
  const std::string bin = QEL_SIGNAL_SERVER_BIN;
  test::TempDir dir;
  const std::string portFile = dir.file("port");
  std::string arg = "--port-file=" + portFile;
  std::string port0 = "--port=0";
  char* argv[] = {const_cast<char*>(bin.c_str()), port0.data(), arg.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, environ), 0) << bin;

  std::string port;
  // The child writes the file some time after the spawn returns, so 100 tries 50 ms apart allow it
  // about five seconds. A missing or still empty file leaves port empty and the loop goes on.
  for (int i = 0; i < 100 && port.empty(); ++i) {
    std::ifstream(portFile) >> port;
    if (port.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(port.empty());

  test::SignalViewer host("ws://127.0.0.1:" + port + "/ws");  // speaks as a host here
  ASSERT_TRUE(host.connected());
  host.send(json{{"t", "hello-host"}, {"deviceId", ""}, {"deviceSecret", std::string(64, 'a')}});
  auto reg = host.Take("registered");
  ASSERT_TRUE(reg);
  host.send(json{{"t", "ping"}});
  EXPECT_TRUE(host.Take("pong"));
  host.Close();

  // Death by the signal itself would make WIFEXITED false, so the program has to catch SIGTERM and
  // exit with 0. waitpid also reaps the child.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SignalServer, StartFailsCleanlyOnABusyPort) {
  test::LocalSignalServer first;
  ASSERT_TRUE(first.ok());
  const std::string url = first.url();
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto second = SignalServer::Start(port);
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().message().empty());
}

// Relaying stays within a session: a viewer cannot reach a sid that is not
// its own, and the host hears when its viewer goes away.
TEST(SignalServer, RelaysOnlyWithinASession) {
  test::LocalSignalServer server;
  ASSERT_TRUE(server.ok());
  test::SignalViewer host(server.url());
  ASSERT_TRUE(host.connected());
  host.send(json{{"t", "hello-host"}, {"deviceSecret", std::string(64, 'b')}});
  auto reg = host.Take("registered");
  ASSERT_TRUE(reg);
  const std::string id = str(*reg, "id");

  test::SignalViewer a(server.url()), b(server.url());
  auto sa = a.RequestSession(id, "A", "ta");
  auto sb = b.RequestSession(id, "B", "tb");
  ASSERT_TRUE(sa && sb);
  auto inc = host.Take("incoming", *sa);
  ASSERT_TRUE(inc);
  EXPECT_EQ((*inc)["from"], json({{"name", "A"}, {"tech", "ta"}}));

  // The two payloads differ so the host can tell them apart: taking x = 1 would mean b's message
  // crossed into a's session.
  b.send(json{{"t", "signal"}, {"sid", *sa}, {"data", {{"x", 1}}}});  // not b's session
  a.send(json{{"t", "signal"}, {"sid", *sa}, {"data", {{"x", 2}}}});
  auto got = host.Take("signal");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data"]["x"], 2);
  host.send(json{{"t", "challenge"}, {"sid", *sb}, {"nonce", "n"}});
  EXPECT_TRUE(b.Take("challenge", *sb));
  // Absence can only be shown by waiting, so this spends up to 200 ms.
  EXPECT_FALSE(a.Take("challenge", {}, 200ms));

  a.Close();
  auto bye = host.Take("bye", *sa);
  ASSERT_TRUE(bye);
  EXPECT_EQ(str(*bye, "reason"), "peer-disconnected");

  test::SignalViewer c(server.url());
  ASSERT_TRUE(c.connected());
  c.send(json{{"t", "connect"}, {"id", "000000000"}});
  auto err = c.Take("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(str(*err, "code"), "offline");
}

}  // namespace
}  // namespace qel

/*
 * Prepares a temporary directory with a fresh certificate, picks two loopback ports, forks the
 * server and returns once both ports accept TCP connections. The object records the directory and
 * the process id as soon as each exists, so a start that fails halfway is undone by the same
 * destructor that ends a normal run.
 */
#include "platform/linux/webrtc/testing/turn_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/child_guard.h"

namespace qel::test {
namespace {

// A port the kernel just handed out for TCP on loopback.
int freePort() {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Closing the
  // socket frees the port for the server to bind; if either call fails the result is 0.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Succeeds once something listens on the port; the connection is closed at once without sending
// anything.
bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool onPath(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  // The shell's command -v exits with 0 when it finds the tool.
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

Result<std::unique_ptr<TurnServer>> TurnServer::Start() {
  if (!onPath("turnserver") || !onPath("openssl"))
    return fail("turnserver or openssl not installed");
  // The constructor is private, so std::make_unique cannot be used. From here on each early return
  // destroys t, which cleans up whatever was recorded so far.
  std::unique_ptr<TurnServer> t(new TurnServer());
  std::string tmpl = (std::filesystem::temp_directory_path() / "qel-turn-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place. dir_ is set after it succeeds,
  // so the destructor has no directory to remove before that.
  if (!::mkdtemp(tmpl.data())) return fail("no temporary directory");
  t->dir_ = tmpl;
  std::string cert = t->dir_ + "/cert.pem", key = t->dir_ + "/key.pem";
  std::string gen =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  if (std::system(gen.c_str()) != 0) return fail("could not make a certificate");

  t->port_ = freePort();
  t->tlsPort_ = freePort();
  std::vector<std::string> args = {"turnserver",
                                   "-n",
                                   "--no-cli",
                                   "--no-dtls",
                                   "--lt-cred-mech",
                                   "--realm=qel.test",
                                   "--user=" + std::string(kUser) + ":" + kPassword,
                                   "--listening-ip=127.0.0.1",
                                   "--relay-ip=127.0.0.1",
                                   "--allow-loopback-peers",
                                   "--listening-port=" + std::to_string(t->port_),
                                   "--tls-listening-port=" + std::to_string(t->tlsPort_),
                                   "--cert=" + cert,
                                   "--pkey=" + key,
                                   "--log-file=" + t->dir_ + "/turn.log",
                                   "--no-stdout-log",
                                   "--pidfile=" + t->dir_ + "/turn.pid"};
  // These pointers refer to the strings in args, which must stay unchanged until exec. The array
  // is built before the fork to leave the child little to do.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Asked in the parent before the fork, since the child needs the answer about the thread that
  // forked it.
  const bool fromMain = OnMainThread();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    BecomeGuardedChild(fromMain);
    ::execvp("turnserver", argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // The child leads its own process group, so its pid is also the group id passed here.
  GuardGroup(pid);
  t->pid_ = pid;
  // Generous: a loaded machine starts it slowly, and a failure is a failure.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both listeners must answer, as a caller may use either port straight away.
  while (!accepts(t->port_) || !accepts(t->tlsPort_)) {
    // Returning here destroys t, which terminates the child and removes its files.
    if (std::chrono::steady_clock::now() > deadline) return fail("turnserver did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return t;
}

// The order matters: the server is told to stop, then reaped, then its group is released, and the
// directory goes last because the server keeps its log and pid file there.
TurnServer::~TurnServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ReleaseGroup(pid_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace qel::test

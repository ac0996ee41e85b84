#pragma once

// The qel-signal-server program in a process group of its own for one test,
// on a free loopback port: for faults that would end the process (and so
// the test program, were the server in-process) and for what only the
// program sets up.
//
//   test::ServerProcess server(QEL_SIGNAL_SERVER_BIN, {"--indir=" + dir});
//   ASSERT_TRUE(server.port()) << "did not start";
//   ...
//   EXPECT_TRUE(server.Alive());

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"

namespace qel::test {

class ServerProcess {
 public:
  ServerProcess(const std::string& bin, std::vector<std::string> args) {
    const std::string portFile = dir_.file("port");
    args.insert(args.begin(), bin);
    args.push_back("--port=0");
    args.push_back("--port-file=" + portFile);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool fromMain = OnMainThread();
    pid_ = ::fork();
    if (pid_ == 0) {
      BecomeGuardedChild(fromMain);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    GuardGroup(pid_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < end && Alive()) {
      int p = 0;
      std::ifstream(portFile) >> p;
      port_ = static_cast<uint16_t>(p);
      if (!port_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      if (!exited_) ::waitpid(pid_, nullptr, 0);
      ReleaseGroup(pid_);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  // Whether the program still runs; once it ended, how (see waitpid).
  bool Alive() {
    if (exited_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  int status() const { return status_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace qel::test

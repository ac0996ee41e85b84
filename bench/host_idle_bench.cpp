// The host program at rest, against its goals: the real temrik-lite on a
// private Xvfb, registered with the local signaling server on loopback, no
// session.
//
//  1. Start to "registered": from starting the program to its debug line
//     for the server's "registered" message (goal <= 1 s).
//  2. Memory: PSS of the host and its web engine processes together, after
//     the page has loaded (goal <= 200 MB).
//  3. CPU: the same processes' CPU time over a span with no session, as a
//     share of one core (goal <= 0.2 %).
//
// Usage: host_idle_bench [seconds of CPU measurement, default 30] [starts, default 3]

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_guard.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kGoalStartS = 1.0, kGoalPssMB = 200, kGoalCpuPct = 0.2;

struct ProcStat {
  int ppid = 0;
  double cpuS = 0;
};

bool readStat(int pid, ProcStat& out) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string state, skip;
  rest >> state >> out.ppid;
  for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
  unsigned long ut = 0, st = 0;
  rest >> ut >> st;
  out.cpuS = static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

// The process and all its descendants.
std::vector<int> tree(int root) {
  std::vector<std::pair<int, int>> all;  // pid, ppid
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      int pid = std::atoi(e->d_name);
      ProcStat s;
      if (pid > 0 && readStat(pid, s)) all.emplace_back(pid, s.ppid);
    }
    closedir(dir);
  }
  std::vector<int> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto [pid, ppid] : all)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

double cpuSeconds(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) {
    ProcStat s;
    if (readStat(pid, s)) total += s.cpuS;
  }
  return total;
}

double pssMB(const std::vector<int>& pids) {
  double kb = 0;
  for (int pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("Pss:", 0) == 0) kb += std::atof(line.c_str() + 4);
  }
  return kb / 1024;
}

int spawnWith(std::vector<std::string> args, const std::vector<std::string>& env, int errFd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(env);
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  // A process group of its own, so that the web engine's processes end
  // with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int r = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  qel::test::GuardGroup(pid);
  return pid;
}

void stop(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(100ms);  // polling the child's exit, bounded
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  qel::test::ReleaseGroup(pid);
}

// Reads the program's standard error until the line holding `mark`, or
// the deadline; the time it appeared, or nothing.
std::optional<Clock::time_point> waitForLine(int fd, const std::string& mark,
                                             Clock::time_point deadline, std::string& seen) {
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find(mark) != std::string::npos) return Clock::now();
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30;
  const int starts = argc > 2 ? std::atoi(argv[2]) : 3;
  qel::test::Xvfb x(1920, 1080);
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qel-idle-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string portFile = (dir / "port").string();
  int server = spawnWith({QEL_SIGNAL_SERVER_BIN, "--port=0", "--port-file=" + portFile}, {}, -1);
  std::string port;
  for (int i = 0; i < 500 && !(std::ifstream(portFile) >> port); ++i)
    std::this_thread::sleep_for(10ms);  // the server writes its port file once
  if (server < 0 || port.empty()) {
    std::fprintf(stderr, "the signaling server did not start\n");
    return 1;
  }
  const std::vector<std::string> env = {"QEL_SERVER=ws://127.0.0.1:" + port + "/ws",
                                        "QEL_DEBUG=1",
                                        "NO_AT_BRIDGE=1",
                                        "GSETTINGS_BACKEND=memory",
                                        "TMPDIR=" + dir.string(),
                                        "HOME=" + dir.string(),
                                        "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                        "XDG_DATA_HOME=" + (dir / "data").string()};

  std::printf("temrik-lite at rest on a private Xvfb, local signaling server on loopback\n");
  std::vector<double> startS;
  double pss = 0, cpu = 0;
  for (int i = 0; i < starts; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
    const auto t0 = Clock::now();
    int host =
        spawnWith({QEL_HOST_BIN, "--settings-dir=" + (dir / "settings").string()}, env, fds[1]);
    ::close(fds[1]);
    std::string seen;
    auto registered = waitForLine(fds[0], "DEBUG kayıt", t0 + 20s, seen);
    if (host < 0 || !registered) {
      std::fprintf(stderr, "the host did not register:\n%s\n", seen.c_str());
      stop(host);
      stop(server);
      return 1;
    }
    startS.push_back(std::chrono::duration<double>(*registered - t0).count());
    std::printf("start %d: registered after %.3f s\n", i + 1, startS.back());
    if (i + 1 == starts) {
      // The page has loaded and the web processes settled well within this.
      std::this_thread::sleep_for(5s);
      std::vector<int> procs = tree(host);
      pss = pssMB(procs);
      const double c0 = cpuSeconds(procs);
      const auto m0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      cpu = (cpuSeconds(tree(host)) - c0) /
            std::chrono::duration<double>(Clock::now() - m0).count() * 100;
      for (int pid : procs) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        std::printf("  %-22s PSS %6.1f MB\n", name.c_str(), pssMB({pid}));
      }
    }
    stop(host);
    ::close(fds[0]);
  }
  stop(server);
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::sort(startS.begin(), startS.end());
  const double medianStart = startS[startS.size() / 2];
  std::printf("start to registered  %7.3f s   goal <= %.1f s   ratio %.2f\n", medianStart,
              kGoalStartS, medianStart / kGoalStartS);
  std::printf("PSS, host + web      %7.1f MB  goal <= %.0f MB  ratio %.2f\n", pss, kGoalPssMB,
              pss / kGoalPssMB);
  std::printf("CPU over %.0f s       %7.3f %%   goal <= %.1f %%  ratio %.2f\n", seconds, cpu,
              kGoalCpuPct, cpu / kGoalCpuPct);
  return 0;
}

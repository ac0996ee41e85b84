/*
 * Runs headless Chromium as a child process and collects the document it prints on standard output
 * through a pipe. Reading goes on until end of file, a read error or the deadline; then the whole
 * process group is killed and the direct child reaped. The exit status is not looked at: a run
 * succeeds when it printed something and ended in time.
 */
#include "tests/support/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "tests/support/child_guard.h"
#include "tests/support/temp_dir.h"

namespace qel::test {

namespace {
const char* kChromium = "/usr/bin/chromium";
}

bool haveChromium() {
  return ::access(kChromium, X_OK) == 0;
}

Result<std::string> chromiumDumpDom(const std::string& html_path, int virtual_ms, int timeout_s,
                                    const std::vector<std::string>& extra_args) {
  if (!haveChromium()) return fail("chromium is not installed");
  TempDir profile;
  std::vector<std::string> args = {
      kChromium,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-features=Translate,OptimizationHints,MediaRouter",
      "--user-data-dir=" + profile.path(),
      "--virtual-time-budget=" + std::to_string(virtual_ms),
      "--dump-dom",
      "file://" + html_path,
  };
  // Goes in before the last two entries, so that --dump-dom and the page's URL stay at the end.
  args.insert(args.end() - 2, extra_args.begin(), extra_args.end());
  // Root cannot use Chromium's sandbox.
  if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  // These pointers lead into the strings of args, so args must not change from here on. Built
  // before the fork, because allocating in the child could hang on a lock another thread held.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
  const bool fromMain = OnMainThread();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail("fork failed");
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 2);
    }
    BecomeGuardedChild(fromMain);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  GuardGroup(pid);
  ::close(out[1]);
  std::string dom;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool timedOut = false;
  for (;;) {
    // Worked out anew each round, so timeout_s bounds the whole run: with 90 s, output arriving
    // after 60 s leaves the next poll 30 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file comes only once every copy of the write end is closed, the parent's own
    // included.
    if (n <= 0) break;
    dom.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Chromium leaves helper processes in its group: end them all.
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ReleaseGroup(pid);
  if (timedOut) return fail("chromium did not finish in time");
  if (dom.empty()) return fail("chromium printed no document");
  return dom;
}

}  // namespace qel::test

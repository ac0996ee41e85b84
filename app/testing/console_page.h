#pragma once

// The technician's side of a browser test: the test console page
// (testing/viewer.html) in headless Chromium, in a process group of its own.
// The page reaches the Host only through the signaling server, proves the
// password with WebCrypto and answers the offer with the browser's own
// WebRTC stack; it reports what it sees as console lines, which Chromium
// writes to its stderr.
//
//   auto page = test::ConsolePage::Open({{"server", url}, {"id", id}, ...});
//   auto hello = (*page)->waitMsg("ctl", "hello", 15s);

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/error.h"
#include "shell/util.h"
#include "tests/support/child_guard.h"
#include "tests/support/chromium.h"
#include "tests/support/temp_dir.h"

namespace qel::test {

inline std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Every "@@<json>@@" the page logs is kept in arrival order.
class ConsolePage {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;

  static Result<std::unique_ptr<ConsolePage>> Open(const Query& query) {
    if (!test::haveChromium()) return fail("chromium is not installed");
    std::unique_ptr<ConsolePage> p(new ConsolePage());
    if (p->profile_.path().empty()) return fail("no temporary directory");
    std::string url = "file://" QEL_APP_TESTING_DIR "/viewer.html?";
    for (const auto& [k, v] : query) url += k + "=" + percentEncode(v) + "&";
    std::vector<std::string> args = {
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--allow-loopback-in-peer-connection",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--autoplay-policy=no-user-gesture-required",
        // Console messages go to stderr at INFO level.
        "--enable-logging=stderr", "--log-level=0", "--user-data-dir=" + p->profile_.path(), url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return fail("pipe failed");
    const bool fromMain = test::OnMainThread();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(err[0]);
      ::close(err[1]);
      return fail("fork failed");
    }
    if (pid == 0) {
      test::BecomeGuardedChild(fromMain);  // its own group, so that every helper ends with it
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(err[1], 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    test::GuardGroup(pid);
    ::close(err[1]);
    p->pid_ = pid;
    p->reader_ =
        std::jthread([raw = p.get(), fd = err[0]](std::stop_token st) { raw->read(st, fd); });
    return p;
  }

  ~ConsolePage() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      test::ReleaseGroup(pid_);
    }
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
  }

  // The first event (from the start) that pred accepts, or nothing by the
  // timeout.
  std::optional<json> WaitFor(const std::function<bool(const json&)>& pred,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<json> got;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_)
        if (pred(e)) {
          got = e;
          return true;
        }
      return false;
    });
    return got;
  }
  // The first event of type t whose "msg" has type mt.
  std::optional<json> waitMsg(const std::string& t, const std::string& mt,
                              std::chrono::milliseconds timeout) {
    return WaitFor([&](const json& e) { return str(e, "t") == t && str(obj(e, "msg"), "t") == mt; },
                   timeout);
  }
  // Everything seen so far, for failure messages.
  std::string log() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : events_) out += dumpJSON(e) + "\n";
    return out;
  }

 private:
  ConsolePage() = default;

  void read(std::stop_token st, int fd) {
    std::string buf;
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[8192];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        const std::string line = buf.substr(0, nl);
        const size_t from = line.find("@@{");
        const size_t to = line.rfind("}@@");
        if (from == std::string::npos || to == std::string::npos || to < from) continue;
        if (auto e = parseJSON(line.substr(from + 2, to - from - 1))) {
          std::lock_guard lock(mu_);
          events_.push_back(std::move(*e));
          cv_.notify_all();
        }
      }
    }
    ::close(fd);
  }

  test::TempDir profile_;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;  // guarded by mu_
  std::jthread reader_;
};

}  // namespace qel::test

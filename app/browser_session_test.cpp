// A whole session with headless Chromium as the technician's console: the
// page (testing/viewer.html) reaches the Host only through the local
// signaling server, proves the password with WebCrypto and answers the offer
// with the browser's own WebRTC stack. The page reports what it sees as
// console lines, which Chromium writes to its stderr.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/testing/session_rig.h"
#include "tests/support/child_guard.h"
#include "tests/support/chromium.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

std::string percentEncode(const std::string& s) {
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

// The console page in headless Chromium, in a process group of its own.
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

TEST(BrowserSession, ChromiumConsoleConnectsSeesVideoChatsAndIsDisconnected) {
  test::SessionRig rig(640, 360, "kiraz42");
  ASSERT_TRUE(rig.ok()) << rig.error();
  test::FakeUI& ui = rig.ui;
  Host& host = rig.host();
  std::string id = rig.WaitRegistered();
  ASSERT_FALSE(id.empty());

  auto opened = ConsolePage::Open({{"server", rig.url()},
                                   {"id", id},
                                   {"password", "kiraz42"},
                                   {"name", "Ayşe"},
                                   {"tech", "t-1"},
                                   {"say", "merhaba"}});
  if (!opened) {
    if (test::inCI()) FAIL() << opened.error().msg;
    GTEST_SKIP() << opened.error().msg;
  }
  auto& page = **opened;

  // The page's proof is accepted and the offer it answers gives a session
  // whose control channel greets it.
  auto auth = page.waitMsg("sig", "auth-result", 10s);
  ASSERT_TRUE(auth) << page.log();
  EXPECT_EQ((*auth)["msg"]["ok"], true) << page.log();
  auto hello = page.waitMsg("ctl", "hello", 15s);
  ASSERT_TRUE(hello) << page.log();
  EXPECT_EQ((*hello)["msg"]["current"], "screen:0");
  EXPECT_TRUE(ui.WaitFor("SessionStarted Ayşe"));

  // The changing screen is decoded by the browser at its own size, and
  // decoding goes on past the first picture. Chromium's statistics may count
  // a decoded picture one report before they give its size.
  auto decoded = [&](double more) {
    return page.WaitFor(
        [&](const json& e) {
          return str(e, "t") == "video" && num(e, "framesDecoded") > more && num(e, "width") > 0;
        },
        10s);
  };
  auto video = decoded(0);
  ASSERT_TRUE(video) << page.log();
  EXPECT_EQ(num(*video, "width"), 640);
  EXPECT_EQ(num(*video, "height"), 360);
  EXPECT_TRUE(decoded(num(*video, "framesDecoded") + 5)) << page.log();

  // Chat both ways: the page says "merhaba" once greeted.
  EXPECT_TRUE(ui.WaitFor("Chat Ayşe merhaba 0"));
  host.SendChat("selam");
  auto chat = page.waitMsg("ctl", "chat", 5s);
  ASSERT_TRUE(chat) << page.log();
  EXPECT_EQ((*chat)["msg"], (json{{"t", "chat"}, {"text", "selam"}}));

  // The host ends the session: "bye" on the channel, then the channel closes
  // under the page.
  host.Disconnect();
  auto bye = page.waitMsg("ctl", "bye", 5s);
  ASSERT_TRUE(bye) << page.log();
  EXPECT_EQ((*bye)["msg"], (json{{"t", "bye"}, {"reason", "host-closed"}}));
  auto sigBye = page.waitMsg("sig", "bye", 5s);
  ASSERT_TRUE(sigBye) << page.log();
  EXPECT_EQ(str((*sigBye)["msg"], "reason"), "host-closed");
  EXPECT_TRUE(page.WaitFor(
      [](const json& e) { return str(e, "t") == "close" && str(e, "label") == "ctl"; }, 5s))
      << page.log();
  EXPECT_TRUE(ui.WaitFor("SessionEnded host-closed"));
}

}  // namespace
}  // namespace qel

#pragma once

// Headless Chromium driven through the DevTools protocol over a pipe
// (--remote-debugging-pipe: commands in on descriptor 3, replies out on 4,
// each JSON text ended by a NUL byte). Tests use it to run script in the
// page and to send real mouse and keyboard events through the browser, so
// the page's own handlers see them as they would a person's.
//
//   auto b = CdpBrowser::Open("http://127.0.0.1:8080/?ws=...");
//   auto v = (*b)->Eval("document.title");

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/error.h"
#include "shell/util.h"
#include "tests/support/chromium.h"
#include "tests/support/temp_dir.h"

namespace qel::test {

class CdpBrowser {
 public:
  // Starts Chromium on url with a fresh profile, in a process group of its
  // own, and attaches to the page.
  static Result<std::unique_ptr<CdpBrowser>> Open(const std::string& url) {
    if (!haveChromium()) return fail("chromium is not installed");
    // A browser that dies must fail the next command, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<CdpBrowser> b(new CdpBrowser());
    if (b->profile_.path().empty()) return fail("no temporary directory");
    std::vector<std::string> args = {
        "/usr/bin/chromium",
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--allow-loopback-in-peer-connection",
        "--disable-features=WebRtcHideLocalIpsWithMdns,Translate,MediaRouter",
        "--autoplay-policy=no-user-gesture-required",
        "--window-size=1280,800",
        "--remote-debugging-pipe",
        "--user-data-dir=" + b->profile_.path(),
        url};
    // Root cannot use Chromium's sandbox.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];  // in: we write, Chromium reads; out: the reverse
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return fail("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      ::setpgid(0, 0);  // its own group, so that every helper process ends with it
      // Out of the way of 3 and 4 first; dup2 clears close-on-exec.
      const int r = ::fcntl(in[0], F_DUPFD, 10);
      const int w = ::fcntl(out[1], F_DUPFD, 10);
      ::dup2(r, 3);
      ::dup2(w, 4);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(in[0]);
    ::close(out[1]);
    b->pid_ = pid;
    b->write_ = in[1];
    b->reader_ =
        std::jthread([raw = b.get(), fd = out[0]](std::stop_token st) { raw->read(st, fd); });

    // The page the browser opened with.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto targets = b->Call("Target.getTargets", json::object(), "");
      if (!targets) return std::unexpected(targets.error());
      for (const auto& t : (*targets)["targetInfos"]) {
        if (str(t, "type") != "page") continue;
        auto att = b->Call("Target.attachToTarget",
                           json{{"targetId", str(t, "targetId")}, {"flatten", true}}, "");
        if (!att) return std::unexpected(att.error());
        b->session_ = str(*att, "sessionId");
        return b;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("chromium opened no page");
  }

  ~CdpBrowser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (write_ >= 0) ::close(write_);
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
  }

  // One protocol command; its "result", or its error.
  Result<json> Call(const std::string& method, const json& params, const std::string& session,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int id;
    {
      std::lock_guard lock(mu_);
      id = ++nextId_;
    }
    json cmd{{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) cmd["sessionId"] = session;
    std::string text = cmd.dump();
    text.push_back('\0');
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(write_, text.data() + at, text.size() - at);
      if (n <= 0) return fail("chromium's pipe closed");
      at += static_cast<size_t>(n);
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return replies_.contains(id) || gone_; }))
      return fail(method + " timed out");
    if (!replies_.contains(id)) return fail("chromium went away");
    json reply = std::move(replies_[id]);
    replies_.erase(id);
    if (reply.contains("error")) return fail(method + ": " + reply["error"].dump());
    return reply.contains("result") ? reply["result"] : json::object();
  }

  // A command for the page.
  Result<json> Page(const std::string& method, const json& params = json::object()) {
    return Call(method, params, session_);
  }

  // Runs expression in the page (awaiting a promise) and returns its value.
  Result<json> Eval(const std::string& expression) {
    auto r =
        Page("Runtime.evaluate",
             json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
    if (!r) return r;
    if (r->contains("exceptionDetails"))
      return fail("script failed: " + (*r)["exceptionDetails"].dump());
    const json& res = (*r)["result"];
    return res.contains("value") ? res["value"] : json();
  }

  // Waits until expression gives a truthy value; returns that value, or an
  // error with the last value seen.
  Result<json> WaitFor(const std::string& expression,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    json last;
    for (;;) {
      auto v = Eval(expression);
      if (v) {
        last = *v;
        const bool truthy = !(v->is_null() || (v->is_boolean() && !v->get<bool>()) ||
                              (v->is_string() && v->get<std::string>().empty()) ||
                              (v->is_number() && v->get<double>() == 0));
        if (truthy) return *v;
      }
      if (std::chrono::steady_clock::now() >= end)
        return fail("timed out waiting for " + expression + " (last: " + last.dump() + ")");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Waits for a "Browser." event named method whose params satisfy pred;
  // its params, or an error when none came in time.
  template <typename Pred>
  Result<json> WaitEvent(const std::string& method, Pred pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    json found;
    auto seen = [&] {
      for (const auto& [m, params] : events_)
        if (m == method && pred(params)) {
          found = params;
          return true;
        }
      return gone_;
    };
    if (!cv_.wait_for(lock, timeout, seen)) return fail(method + " timed out");
    if (found.is_null()) return fail("chromium went away");
    return found;
  }

  // A mouse event at client coordinates: type is mouseMoved, mousePressed,
  // mouseReleased or mouseWheel; button none, left, middle or right.
  Result<json> Mouse(const std::string& type, double x, double y,
                     const std::string& button = "none", double deltaY = 0) {
    json p{{"type", type}, {"x", x}, {"y", y}, {"button", button}};
    if (type == "mousePressed" || type == "mouseReleased") p["clickCount"] = 1;
    if (type == "mouseWheel") {
      p["deltaX"] = 0;
      p["deltaY"] = deltaY;
    }
    return Page("Input.dispatchMouseEvent", p);
  }

  // Presses and releases one key by its physical code, typing text.
  Result<void> Key(const std::string& code, const std::string& key, int keyCode,
                   int modifiers = 0) {
    json down{{"type", key.size() == 1 ? "keyDown" : "rawKeyDown"},
              {"code", code},
              {"key", key},
              {"windowsVirtualKeyCode", keyCode},
              {"modifiers", modifiers}};
    if (key.size() == 1) down["text"] = key;
    if (auto r = Page("Input.dispatchKeyEvent", down); !r) return std::unexpected(r.error());
    json up{{"type", "keyUp"},
            {"code", code},
            {"key", key},
            {"windowsVirtualKeyCode", keyCode},
            {"modifiers", modifiers}};
    if (auto r = Page("Input.dispatchKeyEvent", up); !r) return std::unexpected(r.error());
    return {};
  }

 private:
  CdpBrowser() = default;

  void read(std::stop_token st, int fd) {
    std::string buf;
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nul; (nul = buf.find('\0')) != std::string::npos; buf.erase(0, nul + 1)) {
        auto m = parseJSON(buf.substr(0, nul));
        if (!m) continue;
        if (!m->contains("id") || !(*m)["id"].is_number_integer()) {
          // Of the events, only the browser's own (downloads) are kept: the
          // page's would pile up for the whole test.
          const std::string method = str(*m, "method");
          if (method.rfind("Browser.", 0) != 0) continue;
          std::lock_guard lock(mu_);
          events_.push_back({method, (*m)["params"]});
          cv_.notify_all();
          continue;
        }
        const int id = (*m)["id"].get<int>();
        std::lock_guard lock(mu_);
        replies_[id] = std::move(*m);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    gone_ = true;
    cv_.notify_all();
  }

  TempDir profile_;
  pid_t pid_ = -1;
  int write_ = -1;
  std::string session_;
  std::mutex mu_;
  std::condition_variable cv_;
  int nextId_ = 0;                                    // guarded by mu_
  std::map<int, json> replies_;                       // guarded by mu_
  std::vector<std::pair<std::string, json>> events_;  // guarded by mu_; "Browser." ones
  bool gone_ = false;                                 // guarded by mu_
  std::jthread reader_;
};

}  // namespace qel::test

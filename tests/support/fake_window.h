#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/native_window.h"

namespace qel::test {

// A NativeWindow without a window. Posted work waits in one queue until
// drain() or RunLoop() runs it on the calling thread, which thereby plays the
// UI thread. Window operations are recorded in order as lines:
//   "eval <script>", "mode normal|panel|mini", "attention", "terminate",
//   "load".
class FakeWindow : public NativeWindow {
 public:
  void Post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void Bind(const std::string& name, PageFunction fn) override {
    std::lock_guard lock(mu_);
    functions_[name] = std::move(fn);
  }
  void Load(const std::string& html) override {
    {
      std::lock_guard lock(mu_);
      html_ = html;
    }
    record("load");
  }
  void Eval(const std::string& script) override { record("eval " + script); }
  void SetMode(WindowMode m) override {
    record(std::string("mode ") + (m == WindowMode::Normal  ? "normal"
                                   : m == WindowMode::Panel ? "panel"
                                                            : "mini"));
  }
  void Attention() override { record("attention"); }
  void Terminate() override {
    {
      std::lock_guard lock(mu_);
      terminated_ = true;
    }
    record("terminate");
  }
  void RunLoop() override {
    {
      std::lock_guard lock(mu_);
      uiThread_ = std::this_thread::get_id();
      running_ = true;
    }
    cv_.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return terminated_ || !queue_.empty(); });
        if (terminated_) {
          ended_ = true;
          queue_.clear();
          running_ = false;
          break;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    cv_.notify_all();
  }

  // Runs everything posted so far on the calling thread.
  void Drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  // Simulates the page calling a bound function with a JSON array of
  // arguments: posted, so it runs on the UI thread like a real call.
  void Call(const std::string& name, const std::string& argsJSON = "[]") {
    Post([this, name, argsJSON] {
      PageFunction fn;
      {
        std::lock_guard lock(mu_);
        auto it = functions_.find(name);
        if (it == functions_.end()) return;
        fn = it->second;
      }
      fn(nlohmann::json::parse(argsJSON));
    });
  }

  bool Has(const std::string& name) const {
    std::lock_guard lock(mu_);
    return functions_.count(name) != 0;
  }
  std::vector<std::string> boundNames() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : functions_) out.push_back(k);
    return out;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::string html() const {
    std::lock_guard lock(mu_);
    return html_;
  }
  std::thread::id uiThread() const {
    std::lock_guard lock(mu_);
    return uiThread_;
  }
  bool WaitRunning(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_; });
  }
  // Waits until some recorded event equals e.
  bool WaitFor(const std::string& e, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& x : events_)
        if (x == e) return true;
      return false;
    });
  }

 private:
  void record(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, PageFunction> functions_;
  std::vector<std::string> events_;
  std::string html_;
  std::thread::id uiThread_;
  bool running_ = false;
  bool terminated_ = false;
  bool ended_ = false;
};

// A Desktop over a given folder that records what it was asked to open:
// "open <path>", "show <path>".
class FakeDesktop : public Desktop {
 public:
  explicit FakeDesktop(std::string dir) : dir_(std::move(dir)) {}
  std::string DownloadDir() override { return dir_; }
  void OpenFolder(const std::string& path) override { record("open " + path); }
  void ShowInFolder(const std::string& path) override { record("show " + path); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::string dir_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace qel::test

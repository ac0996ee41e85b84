#pragma once

// Test helpers for the real window (used by the window tests only): a
// NativeWindow that forwards to a WebWindow and records the scripts it
// evaluates, and a driver that runs work on the UI thread and reads the
// page's state from a second thread, as the controller's tasks do.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/gtk/web_window.h"
#include "tests/support/fake_host_actions.h"
#include "ui/native_window.h"

namespace qel::test {

class RecordingWindow : public NativeWindow {
 public:
  explicit RecordingWindow(std::unique_ptr<gtk::WebWindow> w) : w_(std::move(w)) {}
  void Post(std::function<void()> fn) override { w_->Post(std::move(fn)); }
  void Bind(const std::string& n, PageFunction fn) override { w_->Bind(n, std::move(fn)); }
  void Load(const std::string& html) override { w_->Load(html); }
  void Eval(const std::string& script) override {
    {
      std::lock_guard lock(mu_);
      evals_.push_back(script);
    }
    w_->Eval(script);
  }
  void SetMode(WindowMode m) override { w_->SetMode(m); }
  void Attention() override { w_->Attention(); }
  void RunLoop() override { w_->RunLoop(); }
  void Terminate() override { w_->Terminate(); }

  std::vector<std::string> evals() const {
    std::lock_guard lock(mu_);
    return evals_;
  }
  // How often the page got the readiness reply.
  int readyReplies() const {
    int n = 0;
    for (const auto& e : evals()) n += e.rfind("window.qelUpdate(", 0) == 0;
    return n;
  }
  gtk::WebWindow& real() { return *w_; }

 private:
  std::unique_ptr<gtk::WebWindow> w_;
  mutable std::mutex mu_;
  std::vector<std::string> evals_;
};

class PageDriver {
 public:
  PageDriver(RecordingWindow& w, FakeHostActions& host) : w_(w), host_(host) {}

  // Runs fn on the UI thread and waits for its answer (T{} after 10 s).
  template <typename T>
  T onUi(std::function<T()> fn) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    w_.Post([p, fn] { p->set_value(fn()); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return T{};
    return f.get();
  }

  // Runs a script in the page.
  void eval(const std::string& js) {
    w_.Post([this, js] { w_.real().Eval(js); });
  }

  // Until the page has had its readiness reply (false after 15 s).
  bool waitReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (w_.readyReplies() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return w_.readyReplies() > 0;
  }

  // Evaluates expr in the page and returns its JSON value; the answer comes
  // back through a page function, so this also proves the bridge works.
  nlohmann::json probe(const std::string& expr) {
    const std::string tag = "probe" + std::to_string(++n_) + ":";
    const std::string js = "window.qelSendChat && window.qelSendChat(" +
                           nlohmann::json(tag).dump() + " + JSON.stringify(" + expr + "))";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      eval(js);
      for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& c : host_.names()) {
          if (c.rfind("SendChat " + tag, 0) == 0) {
            return nlohmann::json::parse(c.substr(9 + tag.size()), nullptr, false);
          }
        }
      }
    }
    return nullptr;
  }

 private:
  RecordingWindow& w_;
  FakeHostActions& host_;
  int n_ = 0;
};

// The page's start view and whether the session panel shows.
inline constexpr const char* kPageView = R"({
  id: document.getElementById('id').textContent,
  pass: document.getElementById('pass').textContent,
  status: document.getElementById('status').textContent,
  dot: document.getElementById('dot').className,
  ver: document.getElementById('ver').textContent,
  log: document.getElementById('log').textContent,
  panel: !document.getElementById('panel').hidden
})";

}  // namespace qel::test

/*
 * Lets a test see which actions were asked for without a real host behind them. Each action is
 * turned into one string and handed to add, which appends it under mu_ and wakes any WaitFor;
 * calls and names return copies of that same list. HasSession is not recorded and answers what
 * SetSession last stored, false at first.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/host_actions.h"

namespace qel::test {

// Records every action as one line ("SendChat hi", "CancelTransfer in 7",
// "NewPassword", ...) with the thread it ran on. Thread-safe.
class FakeHostActions : public HostActions {
 public:
  struct Call {
    std::string what;
    std::thread::id thread;
  };

  void NewPassword() override { add("NewPassword"); }
  void Disconnect() override { add("Disconnect"); }
  void SendChat(const std::string& text) override { add("SendChat " + text); }
  void SendFiles() override { add("SendFiles"); }
  void CancelTransfer(const std::string& dir, uint32_t id) override {
    add("CancelTransfer " + dir + " " + std::to_string(id));
  }
  void Unblock() override { add("Unblock"); }
  void InstallUpdate() override { add("InstallUpdate"); }
  void StopUpdate() override { add("StopUpdate"); }
  bool HasSession() override {
    std::lock_guard lock(mu_);
    return session_;
  }

  void SetSession(bool on) {
    std::lock_guard lock(mu_);
    session_ = on;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.what);
    return out;
  }
  // Searches the whole history, which is never emptied, so an action recorded before the call
  // counts and a second identical one cannot be waited for. The full string must match:
  // "CancelTransfer in 7" is not found in "CancelTransfer in 70".
  bool WaitFor(const std::string& what,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& c : calls_)
        if (c.what == what) return true;
      return false;
    });
  }

 private:
  void add(std::string what) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::move(what), std::this_thread::get_id()});
    }
    // Wakes all waiters, since each may be waiting for a different string.
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  bool session_ = false;
};

}  // namespace qel::test

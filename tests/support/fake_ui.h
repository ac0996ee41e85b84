/*
 * Turns UI callbacks into text lines a test can compare or wait for. Each override formats its
 * arguments and passes the line to add, which appends it under the mutex and wakes waiters.
 * Transfers are also kept whole, since their line holds just direction, id and state. Readers
 * return copies, so a test can inspect them while other threads keep recording.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/ui.h"

namespace qel::test {

// Records every UI call as one line, for example
//   "SetStatus ok Hazır — bağlantı bekleniyor", "Chat Siz hi 1", "Block 1 user".
// Thread-safe; WaitFor() lets a test wait for a call with a deadline.
class FakeUI : public UI {
 public:
  void Block(bool on, const std::string& by) override { add("Block " + b(on) + " " + by); }
  void Chat(const std::string& from, const std::string& text, bool me) override {
    add("Chat " + from + " " + text + " " + b(me));
  }
  void Quit() override { add("Quit"); }
  void SessionEnded(const std::string& reason) override { add("SessionEnded " + reason); }
  void SessionStarted(const std::string& peer) override { add("SessionStarted " + peer); }
  void SessionNote(const std::string& kind, const std::string& text) override {
    add("SessionNote " + kind + " " + text);
  }
  void SetID(const std::string& id) override { add("SetID " + id); }
  void SetPassword(const std::string& pass) override { add("SetPassword " + pass); }
  void SetStatus(const std::string& kind, const std::string& text) override {
    add("SetStatus " + kind + " " + text);
  }
  void Transfer(qel::Transfer t) override {
    {
      // Stored before the line is added, so a test woken by the "Transfer" line already finds the
      // struct in transfers(). The lock must be released first because add takes the same
      // non-recursive mutex.
      std::lock_guard lock(mu_);
      transfers_.push_back(t);
    }
    add("Transfer " + t.dir + " " + std::to_string(t.id) + " " + t.state);
  }
  void UpdateAvailable(const UpdateInfo& info) override { add("UpdateAvailable " + info.version); }
  void UpdateProgress(int pct, const std::string& error) override {
    // An empty error leaves a trailing space: (40, "") records "UpdateProgress 40 ", and WaitFor
    // needs that exact text.
    add("UpdateProgress " + std::to_string(pct) + " " + error);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<qel::Transfer> transfers() const {
    std::lock_guard lock(mu_);
    return transfers_;
  }
  std::string last() const {
    std::lock_guard lock(mu_);
    return calls_.empty() ? std::string() : calls_.back();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    transfers_.clear();
  }
  // Waits until some recorded call equals `call`.
  bool WaitFor(const std::string& call,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    // The predicate scans the whole history, so a call recorded before the wait matches at once.
    // Use Clear first to wait for a fresh repeat.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& c : calls_)
        if (c == call) return true;
      return false;
    });
  }

 private:
  static std::string b(bool v) { return v ? "1" : "0"; }
  void add(std::string s) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<qel::Transfer> transfers_;
};

}  // namespace qel::test

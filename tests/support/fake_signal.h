#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "signaling/signal_link.h"

namespace qel::test {

// A signaling connection without a network: records what the Host sends and
// lets the test say whether it is connected. Run blocks until Stop. The test
// drives the Host's callbacks itself (host.onMessage(...)), playing the
// signaling thread.
class FakeSignal : public SignalLink {
 public:
  void SetHandlers(Handlers h) override { h_ = std::move(h); }
  void Run() override {
    std::unique_lock lock(mu_);
    ++runs_;
    cv_.wait(lock, [&] { return stopped_; });
  }
  bool Send(const json& msg) override {
    std::lock_guard lock(mu_);
    if (!connected_) return false;
    sent_.push_back(msg);
    return true;
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool isStopped() const override {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  bool Connected() const override {
    std::lock_guard lock(mu_);
    return connected_;
  }

  void SetConnected(bool on) {
    std::lock_guard lock(mu_);
    connected_ = on;
  }
  std::vector<json> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The sent messages of one type.
  std::vector<json> sent(const std::string& t) const {
    std::vector<json> out;
    for (const auto& m : sent())
      if (m.value("t", "") == t) out.push_back(m);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  const Handlers& handlers() const { return h_; }

 private:
  Handlers h_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = true;
  bool stopped_ = false;
  int runs_ = 0;
  std::vector<json> sent_;
};

}  // namespace qel::test

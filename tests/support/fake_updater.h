#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "signaling/host_deps.h"

namespace qel::test {

// Records the update hooks the Host calls, with what the gate said at the
// time ("autoUpdate busy=1"). updateLoop waits for its stop request.
class FakeUpdater : public Updater {
 public:
  void updateLoop(std::stop_token stop, SessionGate&) override {
    add("updateLoop");
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  }
  void autoUpdate(SessionGate& gate) override {
    add(std::string("autoUpdate busy=") + (gate.sessionBusy() ? "1" : "0"));
  }
  void InstallUpdate(SessionGate& gate) override {
    add(std::string("InstallUpdate busy=") + (gate.sessionBusy() ? "1" : "0"));
  }
  void StopUpdate() override { add("StopUpdate"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace qel::test

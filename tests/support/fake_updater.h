#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "signaling/host_deps.h"

namespace qel::test {

// Records the update hooks the Host calls, with what the gate said at the
// time ("autoUpdate busy=1"), and the sequence updateLoop was given.
class FakeUpdater : public Updater {
 public:
  void updateLoop(Sequence& seq, SessionGate&) override {
    add("updateLoop");
    std::lock_guard lock(mu_);
    seq_ = &seq;
  }
  void autoUpdate(SessionGate& gate) override {
    add(std::string("autoUpdate busy=") + (gate.sessionBusy() ? "1" : "0"));
  }
  void InstallUpdate(SessionGate& gate) override {
    add(std::string("InstallUpdate busy=") + (gate.sessionBusy() ? "1" : "0"));
  }
  void StopUpdate() override { add("StopUpdate"); }

  Sequence* sequence() const {
    std::lock_guard lock(mu_);
    return seq_;
  }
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
  Sequence* seq_ = nullptr;
};

}  // namespace qel::test

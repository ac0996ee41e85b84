#pragma once

// An Injector that records every call as one readable line instead of
// touching the desktop:
//   "move 960 540", "button 2 down", "wheel 0 120", "key ShiftLeft up".
// Every key of the portable key table is known, unless the test takes it away
// with removeKey, as a desktop whose keyboard lacks that key would.

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "input/injector.h"
#include "input/keymap.h"

namespace qel::test {

class FakeInjector : public Injector {
 public:
  bool Available() override {
    std::lock_guard lock(mu_);
    return available_;
  }
  bool Key(KeyId key, bool down) override {
    {
      std::lock_guard lock(mu_);
      if (missing_.contains(key)) return false;
    }
    record("key " + std::string(keyName(key)) + (down ? " down" : " up"));
    return true;
  }
  void MouseButton(int button, bool down) override {
    record("button " + std::to_string(button) + (down ? " down" : " up"));
  }
  void MouseMove(int x, int y) override {
    record("move " + std::to_string(x) + " " + std::to_string(y));
  }
  void Wheel(double dx, double dy) override {
    std::ostringstream s;
    s << "wheel " << dx << " " << dy;
    record(s.str());
  }

  void RemoveKey(KeyId key) {
    std::lock_guard lock(mu_);
    missing_.insert(key);
  }
  void SetAvailable(bool on) {
    std::lock_guard lock(mu_);
    available_ = on;
  }
  // Everything recorded so far, and forgets it.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }

  std::mutex mu_;  // guards the two below; tests read while other threads inject
  bool available_ = true;
  std::set<KeyId> missing_;
  std::vector<std::string> calls_;
};

}  // namespace qel::test

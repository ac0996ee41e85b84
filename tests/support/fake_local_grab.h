#pragma once

// A LocalGrabber that grabs nothing: it records whether a grab is in force,
// can be told to refuse, and lets the test press Escape on the local
// keyboard of the current grab.
//
//   auto grabber = std::make_shared<test::FakeGrabber>();
//   LocalLock lock(grabber, seq);
//   (void)lock.blockLocalInput(true, [] { ... });
//   grabber->PressEscape();          // as the grab's thread would report it

#include <functional>
#include <memory>
#include <mutex>

#include "input/local_lock.h"

namespace qel::test {

class FakeGrabber : public LocalGrabber {
 public:
  bool Trusted() override {
    std::lock_guard lock(state_->mu);
    return state_->trusted;
  }

  Result<std::unique_ptr<LocalGrab>> Grab(EscapeFn onEscape) override {
    std::lock_guard lock(state_->mu);
    ++state_->grabs;
    if (state_->refuse) return fail("grab refused");
    state_->held = true;
    state_->onEscape = std::move(onEscape);
    return std::make_unique<FakeGrab>(state_);
  }

  void SetTrusted(bool on) {
    std::lock_guard lock(state_->mu);
    state_->trusted = on;
  }
  void SetRefuse(bool on) {
    std::lock_guard lock(state_->mu);
    state_->refuse = on;
  }
  // A grab is in force now.
  bool Held() const {
    std::lock_guard lock(state_->mu);
    return state_->held;
  }
  // Grabs asked for so far, refused ones included.
  int Grabs() const {
    std::lock_guard lock(state_->mu);
    return state_->grabs;
  }
  // A local Escape press (or an auto-repeat of one) while a grab is in
  // force; nothing without one. Reported on the caller's thread, which
  // stands for the grab's.
  void PressEscape(bool repeat = false) {
    LocalGrabber::EscapeFn report;
    {
      std::lock_guard lock(state_->mu);
      if (state_->held) report = state_->onEscape;
    }
    if (report) report(repeat);
  }

 private:
  struct State {
    mutable std::mutex mu;
    bool trusted = true;
    bool refuse = false;
    bool held = false;
    int grabs = 0;
    LocalGrabber::EscapeFn onEscape;
  };
  class FakeGrab : public LocalGrab {
   public:
    explicit FakeGrab(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~FakeGrab() override {
      std::lock_guard lock(s_->mu);
      s_->held = false;
      s_->onEscape = nullptr;
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qel::test

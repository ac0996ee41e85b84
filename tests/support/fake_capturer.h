#pragma once

// A scripted frame source for video pipeline tests: frames of the screen's
// size, a new shade on every call, with failures switched on and off by the
// test while the pipeline runs.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "video/capturer.h"

namespace qel::test {

struct FakeScreenState {
  std::mutex mu;            // guards every field
  bool changed = true;      // what Next reports
  bool failNext = false;    // Next fails while set
  bool failCreate = false;  // the factory fails while set
  int created = 0;          // capturers made
  int closed = 0;
  int calls = 0;                // Next calls, failed ones included
  int failures = 0;             // failed Next calls
  std::vector<Screen> screens;  // the screen of each capturer made

  template <typename F>
  auto With(F f) {
    std::lock_guard lock(mu);
    return f(*this);
  }
};

class FakeCapturer : public Capturer {
 public:
  FakeCapturer(std::shared_ptr<FakeScreenState> st, const Screen& s)
      : st_(std::move(st)), img_(s.bounds.width(), s.bounds.height()) {}

  Result<Frame> Next(std::chrono::nanoseconds) override {
    std::lock_guard lock(st_->mu);
    ++st_->calls;
    if (st_->failNext) {
      ++st_->failures;
      return std::unexpected(Error("fake capture failed"));
    }
    for (size_t i = 0; i < img_.pix.size(); ++i)
      img_.pix[i] = static_cast<uint8_t>(shade_ + i / 4 % 64);
    shade_ += 3;
    return Frame{img_.view(), st_->changed};
  }
  void Close() override {
    std::lock_guard lock(st_->mu);
    ++st_->closed;
  }

 private:
  std::shared_ptr<FakeScreenState> st_;
  Image img_;
  uint8_t shade_ = 0;
};

inline CapturerFactory fakeCapturers(std::shared_ptr<FakeScreenState> st) {
  return [st](const Screen& s) -> Result<std::unique_ptr<Capturer>> {
    std::lock_guard lock(st->mu);
    if (st->failCreate) return std::unexpected(Error("fake capturer refused"));
    ++st->created;
    st->screens.push_back(s);
    return std::make_unique<FakeCapturer>(st, s);
  };
}

}  // namespace qel::test

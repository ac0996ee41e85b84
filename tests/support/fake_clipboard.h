#pragma once

// A Clipboard held in memory: one text or one PNG image, or both when a test
// puts both there (as a program that offers several types would). Counts
// reads and writes, can be made to fail, and refuses operations whose
// deadline has passed, as the real one does.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard/clip.h"

namespace qel::test {

class FakeClipboard : public Clipboard {
 public:
  // One write as the fake saw it: "text:<text>" or "png:<bytes>".
  using Write = std::string;

  Result<std::string> ReadText(ClipDeadline deadline) override {
    std::lock_guard lock(mu_);
    ++reads_;
    readDeadlines_.push_back(deadline);
    if (expired(deadline)) return std::unexpected(Error("süre doldu"));
    if (failReads_) return std::unexpected(Error("okunamadı"));
    return text_;
  }
  Result<std::string> ReadPNG(ClipDeadline deadline) override {
    std::lock_guard lock(mu_);
    readDeadlines_.push_back(deadline);
    if (expired(deadline)) return std::unexpected(Error("süre doldu"));
    if (failReads_) return std::unexpected(Error("okunamadı"));
    return png_;
  }
  Result<void> WriteText(const std::string& text, ClipDeadline deadline) override {
    return write("text:" + text, text, {}, deadline);
  }
  Result<void> WritePNG(const std::string& png, ClipDeadline deadline) override {
    return write("png:" + png, {}, png, deadline);
  }

  // What the local user does: copy a text or an image, or clear.
  void CopyText(std::string t) { Set(std::move(t), {}); }
  void CopyImage(std::string png) { Set({}, std::move(png)); }
  void Clear() { Set({}, {}); }
  void Set(std::string text, std::string png) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    png_ = std::move(png);
  }
  // A write returns this long after the content changed, as a slow system
  // clipboard might: other readers already see the new content meanwhile.
  void SlowWrites(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    writeDelay_ = d;
  }
  void FailReads(bool on) {
    std::lock_guard lock(mu_);
    failReads_ = on;
  }
  // Text reads so far: one per readClip.
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // The deadline of every read (text and image) so far, in order.
  std::vector<ClipDeadline> ReadDeadlines() {
    std::lock_guard lock(mu_);
    return readDeadlines_;
  }
  std::vector<Write> TakeWrites() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  static bool expired(ClipDeadline d) { return std::chrono::steady_clock::now() >= d; }

  Result<void> write(std::string record, std::string text, std::string png, ClipDeadline deadline) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      if (expired(deadline)) return fail("süre doldu");
      writes_.push_back(std::move(record));
      text_ = std::move(text);
      png_ = std::move(png);
      delay = writeDelay_;
    }
    std::this_thread::sleep_for(delay);
    return ok();
  }

  std::mutex mu_;  // guards everything below: the loop, Apply tasks and the test share it
  std::string text_;
  std::string png_;
  bool failReads_ = false;
  std::chrono::milliseconds writeDelay_{0};
  int reads_ = 0;
  std::vector<ClipDeadline> readDeadlines_;
  std::vector<Write> writes_;
};

}  // namespace qel::test

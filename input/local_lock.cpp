#include "input/local_lock.h"

#include <utility>

namespace qel {
namespace {

class UnavailableGrabber : public LocalGrabber {
 public:
  explicit UnavailableGrabber(std::string reason) : reason_(std::move(reason)) {}
  bool Trusted() override { return false; }
  std::optional<std::string> Unavailable() override { return reason_; }
  Result<std::unique_ptr<LocalGrab>> Grab(EscapeFn) override { return fail(reason_); }

 private:
  const std::string reason_;
};

}  // namespace

std::shared_ptr<LocalGrabber> unavailableGrabber(std::string reason) {
  return std::make_shared<UnavailableGrabber>(std::move(reason));
}

LocalLock::LocalLock(std::shared_ptr<LocalGrabber> grabber, Sequence& callbacks)
    : grabber_(std::move(grabber)), callbacks_(callbacks) {}

LocalLock::~LocalLock() {
  (void)blockLocalInput(false, nullptr);  // lifting never fails
}

bool LocalLock::Trusted() {
  return grabber_ && grabber_->Trusted();
}

std::optional<std::string> LocalLock::Unavailable() {
  return grabber_ ? grabber_->Unavailable() : std::nullopt;
}

bool LocalLock::Active() const {
  std::lock_guard lock(mu_);
  return run_.has_value();
}

Result<void> LocalLock::blockLocalInput(bool on, std::function<void()> callback) {
  if (auto why = on ? Unavailable() : std::nullopt) return fail(*why);
  uint64_t id = 0;
  std::unique_ptr<LocalGrab> lifted;
  {
    std::unique_lock lock(mu_);
    // One switch at a time: an "off" that overtook a grab still being made
    // would leave that grab on behind it.
    switched_.wait(lock, [this] { return !switching_; });
    if (on == run_.has_value()) return ok();
    switching_ = true;
    if (on) {
      id = ++lastRun_;
    } else {
      lifted = std::move(run_->grab);
      run_.reset();
    }
  }
  Result<void> result;
  if (on) {
    // The grab reports to the run it was made for; presses that reach a
    // later run's lock never count for this one, and the other way round.
    auto grab = grabber_ ? grabber_->Grab([this, id](bool repeat) { goEscPressed(id, repeat); })
                         : Result<std::unique_ptr<LocalGrab>>(fail(kLockRefused));
    std::lock_guard lock(mu_);
    if (grab) {
      run_ = Run{id, std::move(*grab), std::move(callback), {}};
    } else {
      result = fail(kLockRefused);
    }
    switching_ = false;
  } else {
    // Ungrabbing waits for the grab's thread, which may itself be waiting
    // for mu_ in goEscPressed: never with mu_ held.
    lifted.reset();
    std::lock_guard lock(mu_);
    switching_ = false;
  }
  switched_.notify_all();
  return result;
}

void LocalLock::goEscPressed(uint64_t id, bool repeat) {
  // A key held down repeats on its own; only separate presses count.
  if (repeat) return;
  auto now = callbacks_.GetClock().Now();
  std::function<void()> lift;
  {
    std::lock_guard lock(mu_);
    if (!run_ || run_->id != id) return;
    auto& times = run_->escapes;
    std::erase_if(times, [&](auto t) { return now - t >= kEscapeWindow; });
    times.push_back(now);
    if (static_cast<int>(times.size()) < kEscapePresses) return;
    times.clear();
    lift = run_->callback;
  }
  // The callback switches the lock off, which waits for this very thread:
  // it runs on the callbacks' sequence instead.
  if (lift) callbacks_.Post(std::move(lift));
}

}  // namespace qel

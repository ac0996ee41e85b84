#include "platform/linux/webrtc/event_loop.h"

namespace qel::webrtc {

EventLoop::EventLoop(std::chrono::milliseconds tick, std::function<void()> onTick)
    : tick_(tick), onTick_(std::move(onTick)), th_([this] { run(); }) {}

EventLoop::~EventLoop() {
  if (th_.joinable()) Join(std::chrono::hours(24 * 365));
}

void EventLoop::Post(std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  queue_.push_back(std::move(f));
  cv_.notify_one();
}

void EventLoop::run() {
  auto nextTick = std::chrono::steady_clock::now() + tick_;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      f();
      lock.lock();
      continue;
    }
    if (stop_) break;
    if (std::chrono::steady_clock::now() >= nextTick) {
      lock.unlock();
      if (onTick_) onTick_();
      lock.lock();
      nextTick = std::chrono::steady_clock::now() + tick_;
      continue;
    }
    cv_.wait_until(lock, nextTick);
  }
  // Notified under the lock: once the joiner sees done_ this thread touches
  // nothing of the object any more.
  done_ = true;
  cv_.notify_all();
}

bool EventLoop::Join(std::chrono::milliseconds deadline) {
  if (!th_.joinable()) return true;
  std::unique_lock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  bool finished = cv_.wait_for(lock, deadline, [this] { return done_; });
  lock.unlock();
  if (finished) th_.join();
  else th_.detach();
  return finished;
}

}  // namespace qel::webrtc

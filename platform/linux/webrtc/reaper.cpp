#include "platform/linux/webrtc/reaper.h"

namespace qel::webrtc {

Reaper& Reaper::instance() {
  // Never destroyed: at exit the process must not wait for a teardown in
  // progress, and the thread simply ends with the process.
  static Reaper* r = new Reaper();
  return *r;
}

Reaper::Reaper() : th_([this](std::stop_token st) { run(st); }) {}

Reaper::~Reaper() {
  th_.request_stop();
  cv_.notify_all();
}

void Reaper::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  ++submitted_;
  cv_.notify_all();
}

void Reaper::Drain() {
  std::unique_lock lock(mu_);
  size_t target = submitted_;
  cv_.wait(lock, [&] { return finished_ >= target; });
}

void Reaper::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (jobs_.empty()) {
      cv_.wait(lock, st, [this] { return !jobs_.empty(); });
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    ++finished_;
    cv_.notify_all();
  }
}

}  // namespace qel::webrtc

#include "platform/linux/webrtc/event_loop.h"

#include <atomic>
#include <future>
#include <string>

namespace qel::webrtc {
namespace {

std::string nextName() {
  static std::atomic<unsigned> n{0};
  return "qel-rtc-" + std::to_string(++n);
}

}  // namespace

EventLoop::EventLoop(std::chrono::milliseconds tick, std::function<void()> onTick)
    : tick_(tick), onTick_(std::move(onTick)), seq_(nextName()) {
  scheduleTick();
}

EventLoop::~EventLoop() {
  Join();
}

void EventLoop::Post(std::function<void()> f) {
  seq_.Post(std::move(f));
}

void EventLoop::scheduleTick() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  nextTick_ = seq_.PostDelayed(tick_, [this] {
    if (onTick_) onTick_();
    scheduleTick();
  });
}

void EventLoop::Join() {
  TaskHandle tick;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    tick = nextTick_;
  }
  tick.Cancel();
  // Everything posted before this marker runs before Stop drops the rest.
  auto drained = std::make_shared<std::promise<void>>();
  auto ran = drained->get_future();
  seq_.Post([drained] { drained->set_value(); });
  drained.reset();
  ran.wait();
  seq_.Stop();
}

}  // namespace qel::webrtc

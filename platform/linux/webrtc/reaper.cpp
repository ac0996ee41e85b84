#include "platform/linux/webrtc/reaper.h"

#include <future>

namespace qel::webrtc {

Reaper& Reaper::Instance() {
  // Destroyed after main returns, which lets the last teardowns finish.
  static Reaper r;
  return r;
}

Reaper::Reaper() : seq_("qel-reaper") {}

Reaper::~Reaper() {
  Drain();
  seq_.Stop();
}

void Reaper::Submit(std::function<void()> job) {
  seq_.Post(std::move(job));
}

void Reaper::Drain() {
  // A marker dropped by a stopped sequence breaks its promise, which ends
  // the wait as well.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  seq_.Post([done] { done->set_value(); });
  done.reset();
  ran.wait();
}

}  // namespace qel::webrtc

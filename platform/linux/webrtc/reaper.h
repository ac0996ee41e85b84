#pragma once

#include <functional>

#include "shell/task.h"

namespace qel::webrtc {

// The process's one teardown sequence ("qel-reaper"). Closing a connection
// hands its pipeline here, so that whoever closes never waits for GStreamer;
// each job bounds its own waits with deadlines, so one stuck pipeline delays
// the next teardown by at most that long. At process end the jobs still
// queued run and the thread is joined.
class Reaper {
 public:
  static Reaper& Instance();

  // Any thread; returns at once.
  void Submit(std::function<void()> job);

  // Returns when every job submitted so far has run. Not from a job.
  void Drain();

  ~Reaper();  // Drain(), then joins

 private:
  Reaper();

  ThreadSequence seq_;
};

}  // namespace qel::webrtc

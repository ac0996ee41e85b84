#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "shell/error.h"
#include "video/image.h"
#include "video/screen.h"

namespace qel {

// One delivered frame. `image` borrows the capturer's buffer and stays valid
// until the next Next() or Close() of the same capturer.
struct Frame {
  std::optional<ImageView> image;
  // True when the image differs (or may differ) from the one delivered
  // before and must be encoded; false lets the pipeline skip it.
  bool changed = false;
};

// A frame source over one screen, fixed when it is made. Used by one thread
// only: the video pipeline's task.
class Capturer {
 public:
  virtual ~Capturer() = default;

  // The next frame. `timeout` is the longest the caller wants to wait: a
  // source that learns of changes waits up to it for one and then returns
  // the previous image unchanged; a polling source grabs at once and
  // ignores it. On failure: the error, no image (the previous image is no
  // longer valid either).
  virtual Result<Frame> Next(std::chrono::nanoseconds timeout) = 0;

  // Releases the source; Next() must not be called afterwards.
  virtual void Close() = 0;
};

// How the pipeline makes a capturer for each attempt: the platform's (X11:
// MIT-SHM grabs of the screen's rectangle of the root window, XDamage change
// detection) in the program, fakes in tests.
using CapturerFactory = std::function<Result<std::unique_ptr<Capturer>>(const Screen&)>;

}  // namespace qel

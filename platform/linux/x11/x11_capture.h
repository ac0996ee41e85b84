#pragma once

#include <memory>

#include "shell/error.h"
#include "video/capturer.h"

namespace qel::x11 {

struct CaptureOptions {
  // Grab through a shared memory segment (MIT-SHM); when the extension is
  // missing or the segment cannot be attached (a remote server), frames
  // come through XGetImage, 20 times slower.
  bool shm = true;
  // Ask XDamage whether anything on the screen changed before grabbing; an
  // unchanged screen then costs one round trip and the previous image is
  // delivered again with changed = false. Without XDamage every frame is
  // grabbed and reported changed.
  bool damage = true;
};

// A capturer of the screen's rectangle of the root window, on its own X
// connection. Frames are BGRA (X11's native order on this architecture) or
// RGBA, as the server's pixel layout says; other layouts are refused.
Result<std::unique_ptr<Capturer>> createCapturer(const Screen& screen, CaptureOptions options = {});

}  // namespace qel::x11

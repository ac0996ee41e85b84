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
  // Wait on XDamage for the screen to change: Next() returns as soon as
  // something on the screen changed (grabbed, changed = true) or when its
  // timeout passes (the previous image again, changed = false, without a
  // request to the server). Without XDamage every call grabs at once and
  // reports the frame changed.
  bool damage = true;
};

// A capturer of the screen's rectangle of the root window, on its own X
// connection. Frames are BGRA (X11's native order on this architecture) or
// RGBA, as the server's pixel layout says; other layouts are refused.
Result<std::unique_ptr<Capturer>> createCapturer(const Screen& screen, CaptureOptions options = {});

}  // namespace qel::x11

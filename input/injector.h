#pragma once

// The platform's input injection: the one seam between the portable
// dispatcher (input.h) and the operating system. One real implementation per
// platform (X11: platform/linux/x11/injector_x11.h) and a recording fake for
// tests (tests/support/fake_injector.h).

#include <string>

#include "input/keymap.h"

namespace qel {

// Called only under the dispatcher's lock, so an implementation needs no
// lock of its own and sees calls one at a time, in order, from any thread.
class Injector {
 public:
  virtual ~Injector() = default;

  // Whether injection is possible at all; when false the dispatcher ignores
  // every event.
  virtual bool Available() = 0;

  // Presses or releases the key at a physical position. False means this
  // desktop's keyboard has no such key and nothing was injected.
  virtual bool Key(KeyId key, bool down) = 0;

  // Presses or releases a button at the current pointer position: 0 primary,
  // 1 middle, 2 secondary; other numbers are ignored.
  virtual void MouseButton(int button, bool down) = 0;

  // Moves the pointer to global desktop coordinates (the space of
  // Screen::Bounds); with a button held this is a drag.
  virtual void MouseMove(int x, int y) = 0;

  // Scrolls by the viewer's deltas, in the viewer's pixels: positive dy
  // scrolls down (content moves up), positive dx scrolls right.
  virtual void Wheel(double dx, double dy) = 0;
};

}  // namespace qel

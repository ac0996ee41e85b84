#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/geometry.h"

namespace qel {

// One display, a plain value copied freely between threads. The bounds are in
// the desktop's global coordinates (on X11 the root window's), the same space
// the input injector posts pointer events in, so one rectangle serves both
// capture and pointer placement.
struct Screen {
  std::string id;    // "screen:<index>"; names a position, not a display
  int index = 0;     // position in the list, from 0
  std::string name;  // "Ekran <index + 1>", shown to the viewer
  Rect bounds;
  bool primary = false;  // true exactly for index 0, the main display
  bool operator==(const Screen&) const = default;
};

// The Screen at position `index` of a listing with the given bounds.
Screen makeScreen(int index, Rect bounds);

// Lists the displays in index order, the main display first. No error: a
// failed enumeration gives an empty list. Any thread. The platform's lister
// in the program, a fixed list in tests.
using ScreenLister = std::function<std::vector<Screen>()>;

}  // namespace qel

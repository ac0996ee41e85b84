#pragma once

#include <string>
#include <vector>

namespace qel {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// Half-open rectangle: Max = Min + size.
struct Rect {
  Point Min;
  Point Max;
  int width() const { return Max.x - Min.x; }
  int height() const { return Max.y - Min.y; }
  bool operator==(const Rect&) const = default;
};

// One display, a plain value copied freely between threads. Bounds are in
// the desktop's global coordinates (on X11 the root window's), the same space
// the input injector posts pointer events in, so one rectangle serves both
// capture and pointer placement.
struct Screen {
  std::string ID;    // "screen:<Index>"; names a position, not a display
  int Index = 0;     // position in the list, from 0
  std::string Name;  // "Ekran <Index + 1>", shown to the viewer
  Rect Bounds;
  bool Primary = false;  // true exactly for Index 0, the main display
  bool operator==(const Screen&) const = default;
};

// The Screen at position `index` of a listing with the given bounds.
Screen makeScreen(int index, Rect bounds);

// The displays in index order, the main display first. No error: a failed
// enumeration gives an empty list. Any thread; keeps no state. Implemented
// by the platform layer.
std::vector<Screen> listScreens();

}  // namespace qel

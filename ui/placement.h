#pragma once

#include "shell/geometry.h"
#include "ui/native_window.h"

namespace qel {

// Gap between a floating window's frame and the work area's right and bottom
// edges.
inline constexpr int kFloatingMargin = 12;

// Top-left corner for a window frame of frame_w x frame_h inside a work area
// (the monitor minus panels and docks; y grows downwards). Floating modes sit
// in the bottom-right corner with kFloatingMargin on the right and bottom;
// normal is centred. A frame larger than the area is kept at the area's
// top/left edge so its title bar stays reachable.
Point placeWindow(const Rect& work_area, int frame_w, int frame_h, WindowMode m);

}  // namespace qel

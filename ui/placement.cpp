/*
 * Maps a window mode to its fixed size and computes a frame's corner from the arguments alone,
 * without calling the window.
 */
#include "ui/placement.h"

#include <algorithm>

namespace qel {

WindowSize windowSize(WindowMode m) {
  switch (m) {
    case WindowMode::Panel:
      return {360, 520};
    case WindowMode::Mini:
      return {360, 64};
    case WindowMode::Normal:
      break;
  }
  return {420, 600};
}

Point placeWindow(const Rect& wa, int frame_w, int frame_h, WindowMode m) {
  Point p;
  if (isFloating(m)) {
    p.x = wa.max.x - frame_w - kFloatingMargin;
    p.y = wa.max.y - frame_h - kFloatingMargin;
  } else {
    p.x = wa.min.x + (wa.width() - frame_w) / 2;
    p.y = wa.min.y + (wa.height() - frame_h) / 2;
  }
  // A frame 600 high centred in an area 500 high that starts at 0 gets y = -50, which is raised to
  // 0 here.
  p.x = std::max(p.x, wa.min.x);
  p.y = std::max(p.y, wa.min.y);
  return p;
}

}  // namespace qel

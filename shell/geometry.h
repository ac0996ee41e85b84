#pragma once

namespace qel {

// A position in pixels or points; y grows downwards.
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// A half-open rectangle: max = min + size. Used for screens in the desktop's
// global coordinates and for a monitor's work area alike.
struct Rect {
  Point min;
  Point max;
  int width() const { return max.x - min.x; }
  int height() const { return max.y - min.y; }
  bool operator==(const Rect&) const = default;
};

// The rectangle whose top-left corner is (x, y), of the given size.
constexpr Rect rectAt(int x, int y, int width, int height) {
  return {{x, y}, {x + width, y + height}};
}

}  // namespace qel

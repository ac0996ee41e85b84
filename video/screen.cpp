#include "video/screen.h"

namespace qel {

Screen makeScreen(int index, Rect bounds) {
  Screen s;
  s.ID = "screen:" + std::to_string(index);
  s.Index = index;
  s.Name = "Ekran " + std::to_string(index + 1);
  s.Bounds = bounds;
  s.Primary = index == 0;
  return s;
}

}  // namespace qel

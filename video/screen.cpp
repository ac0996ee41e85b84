/*
 * Derives a display's labels from its index: 0 gives "screen:0", "Ekran 1" and primary.
 */
#include "video/screen.h"

namespace qel {

Screen makeScreen(int index, Rect bounds) {
  Screen s;
  s.id = "screen:" + std::to_string(index);
  s.index = index;
  s.name = "Ekran " + std::to_string(index + 1);
  s.bounds = bounds;
  s.primary = index == 0;
  return s;
}

}  // namespace qel

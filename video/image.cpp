#include "video/image.h"

namespace qel {

Image halve(const ImageView& src) {
  Image out(src.width / 2, src.height / 2, src.order);
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* a = src.row(2 * y);
    const uint8_t* b = src.row(2 * y + 1);
    uint8_t* o = out.row(y);
    // Plain indexed loop over bytes: GCC vectorises it.
    for (int x = 0; x < out.width; ++x) {
      const uint8_t* p = a + 8 * x;
      const uint8_t* q = b + 8 * x;
      for (int c = 0; c < 3; ++c)
        o[4 * x + c] = static_cast<uint8_t>((p[c] + p[4 + c] + q[c] + q[4 + c]) >> 2);
      o[4 * x + 3] = 255;
    }
  }
  return out;
}

}  // namespace qel

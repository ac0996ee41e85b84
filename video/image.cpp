/*
 * Shrinks a picture to half size; an AVX2 kernel, where available, does the leading columns and
 * the scalar loop the rest.
 */
#include "video/image.h"

#include "video/yuv.h"
#include "video/yuv_kernels.h"

namespace qel {

Image halve(const ImageView& src) {
  Image out;
  halveInto(src, out);
  return out;
}

void halveInto(const ImageView& src, Image& out) {
  static const bool useAVX2 = haveAVX2();
  out.width = src.width / 2;
  out.height = src.height / 2;
  out.stride = static_cast<size_t>(out.width) * 4;
  out.order = src.order;
  // May reallocate, so src must not view out's own pixels.
  out.pix.resize(out.stride * static_cast<size_t>(out.height));
  for (int y = 0; y < out.height; ++y) {
    const uint8_t* a = src.row(2 * y);
    const uint8_t* b = src.row(2 * y + 1);
    uint8_t* o = out.row(y);
    int x = useAVX2 ? yuv::avx2HalveRow(a, b, o, out.width) : 0;
    for (; x < out.width; ++x) {
      // Two source pixels feed one output pixel: x = 3 starts at byte 24, source pixels 6 and 7.
      const uint8_t* p = a + 8 * x;
      const uint8_t* q = b + 8 * x;
      for (int c = 0; c < 3; ++c)
        o[4 * x + c] = static_cast<uint8_t>((p[c] + p[4 + c] + q[c] + q[4 + c]) >> 2);
      o[4 * x + 3] = 255;
    }
  }
}

}  // namespace qel

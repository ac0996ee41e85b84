/*
 * Turns two source rows into two luma rows and one row each of u and v, a 2x2 block at a time,
 * with the channel order resolved into template indices before the loop.
 */
#include "video/yuv_kernels.h"

namespace qel::yuv {
namespace {

template <int R, int G, int B>
void pair(const RowPair& p, int x0, int w) {
  for (int x = x0; x < w; x += 2) {
    const uint8_t* a = p.r0 + 4 * x;
    const uint8_t* b = p.r1 + 4 * x;
    // The weights sum to 220, so white gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235: the
    // cast needs no clamp.
    auto luma = [](const uint8_t* px) {
      return static_cast<uint8_t>(((66 * px[R] + 129 * px[G] + 25 * px[B] + 128) >> 8) + 16);
    };
    p.y0[x] = luma(a);
    p.y0[x + 1] = luma(a + 4);
    p.y1[x] = luma(b);
    p.y1[x + 1] = luma(b + 4);
    int r = (a[R] + a[4 + R] + b[R] + b[4 + R]) >> 2;
    int g = (a[G] + a[4 + G] + b[G] + b[4 + G]) >> 2;
    int bl = (a[B] + a[4 + B] + b[B] + b[4 + B]) >> 2;
    // >> of a negative int is an arithmetic shift in C++20 and later.
    p.u[x / 2] = static_cast<uint8_t>(((112 * bl - 38 * r - 74 * g + 128) >> 8) + 128);
    p.v[x / 2] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
  }
}

}  // namespace

void scalarPair(const RowPair& p, int x0, int w, ChannelOrder order) {
  if (order == ChannelOrder::RGBA)
    pair<0, 1, 2>(p, x0, w);
  else
    pair<2, 1, 0>(p, x0, w);
}

}  // namespace qel::yuv

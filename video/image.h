#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel {

// Byte order of the four bytes of a pixel. RGBA is the subsystem's image
// format; BGRA is what X11 hands out on little-endian machines (the fourth
// byte is padding there). Consumers read R, G and B from the positions the
// order names and never read the fourth byte, so a captured frame reaches the
// converter without a swizzle pass.
enum class ChannelOrder { RGBA, BGRA };

// A borrowed raster: rows top to bottom, `stride` bytes apart (at least
// 4 * width), origin (0, 0). Valid only as long as its owner says.
struct ImageView {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
  ChannelOrder order = ChannelOrder::RGBA;

  const uint8_t* row(int y) const { return pixels + static_cast<size_t>(y) * stride; }
};

// An owned raster with a tight stride.
struct Image {
  int width = 0;
  int height = 0;
  size_t stride = 0;
  ChannelOrder order = ChannelOrder::RGBA;
  std::vector<uint8_t> pix;

  Image() = default;
  Image(int w, int h, ChannelOrder o = ChannelOrder::RGBA)
      : width(w),
        height(h),
        stride(static_cast<size_t>(w) * 4),
        order(o),
        pix(stride * static_cast<size_t>(h)) {}

  ImageView view() const { return {pix.data(), width, height, stride, order}; }
  uint8_t* row(int y) { return pix.data() + static_cast<size_t>(y) * stride; }
};

// 2:1 box downscale: each output channel is the floor of the mean of its
// 2 x 2 input block (sum >> 2); alpha is 255 whatever the input's; an odd last
// column or row is dropped. The output keeps the input's channel order.
// Allocates the result; any thread.
Image halve(const ImageView& src);

// Same into `out`, whose buffer is reused when it is large enough: a
// pipeline halving every frame then touches no fresh memory.
void halveInto(const ImageView& src, Image& out);

}  // namespace qel

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "video/image.h"

namespace qel {

// Planar 4:2:0 YCbCr picture in one buffer: Y (W x H, stride W), then Cb and
// Cr (W/2 x H/2, stride W/2 each), plane after plane. W and H are even.
struct I420 {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> buf;

  I420(int w, int h) : width(w), height(h), buf(static_cast<size_t>(w) * h * 3 / 2) {}
  int strideY() const { return width; }
  int strideC() const { return width / 2; }
  uint8_t* y() { return buf.data(); }
  uint8_t* u() { return y() + static_cast<size_t>(width) * height; }
  uint8_t* v() { return u() + static_cast<size_t>(width / 2) * (height / 2); }
  const uint8_t* y() const { return buf.data(); }
  const uint8_t* u() const { return y() + static_cast<size_t>(width) * height; }
  const uint8_t* v() const { return u() + static_cast<size_t>(width / 2) * (height / 2); }
};

// Fixed-point BT.601 limited range, per 2 x 2 block:
//   Y  = ((66 R + 129 G + 25 B + 128) >> 8) + 16            for each pixel
//   Cb = ((112 B' - 38 R' - 74 G' + 128) >> 8) + 128         R', G', B' = block sum >> 2
//   Cr = ((112 R' - 94 G' - 18 B' + 128) >> 8) + 128
// The picture is the source cut to even width and height (an odd last column
// and row are never read); alpha, or X11's padding byte, has no influence.
//
// `previous` is reused and returned when it has exactly that size; otherwise
// a new picture is returned and `previous` is left untouched. Rows are split
// into at most converterWorkers() bands converted concurrently; the call
// returns when all are done. The caller must not touch the source or the
// picture meanwhile.
std::shared_ptr<I420> rgbaToI420(const ImageView& src, std::shared_ptr<I420> previous);

// Same with an explicit worker count (tests, benchmarks); capped at 8.
std::shared_ptr<I420> rgbaToI420(const ImageView& src, std::shared_ptr<I420> previous, int workers);

// N = min(8, logical processors available to the process), taken once.
int converterWorkers();

// Rows [first, end) of one band.
struct Band {
  int first = 0;
  int end = 0;
  bool operator==(const Band&) const = default;
};

// The band split for an even height h and n workers: P = (h/2 + n - 1) / n
// row pairs per band, bands [0, 2P), [2P, 4P), ..., the last ending at h.
// Empty for h = 0.
std::vector<Band> bandSplit(int h, int n);

// Which row kernel converts; Auto picks the fastest the processor has, and
// so does a kernel the processor lacks.
enum class Kernel { Auto, Scalar, AVX2, AVX2VNNI, AVX512, AVX512VNNI };

// Converts rows [first, end) (both even) of src into dst, whose size must be
// src's cut to even. Single-threaded: the building block of the bands, and
// the scalar kernel is the reference the vector ones are tested against.
void convertRows(const ImageView& src, I420& dst, int first, int end, Kernel k = Kernel::Auto);

// Whether the processor runs the AVX2 / AVX-512 kernels; never on a target
// built without them.
bool haveAVX2();
bool haveAVX2VNNI();
bool haveAVX512();
bool haveAVX512VNNI();
// The kernel Auto stands for on this processor.
Kernel bestKernel();

}  // namespace qel

#pragma once

// Row-pair kernels of the converter; internal to video/.

#include <cstdint>

#include "video/image.h"

namespace qel::yuv {

// One row pair: source rows r0, r1; luma rows y0, y1; chroma rows u, v.
// Converts the blocks of columns [x0, w), x0 and w even.
struct RowPair {
  const uint8_t* r0;
  const uint8_t* r1;
  uint8_t* y0;
  uint8_t* y1;
  uint8_t* u;
  uint8_t* v;
};

void scalarPair(const RowPair& p, int x0, int w, ChannelOrder order);

// Converts the leading multiple of 16 columns; returns how many it did.
int avx2Pair(const RowPair& p, int w, ChannelOrder order);
// Same with the luma in AVX-VNNI dot products.
int avx2VnniPair(const RowPair& p, int w, ChannelOrder order);
// Same, 64 columns at a time.
int avx512Pair(const RowPair& p, int w, ChannelOrder order);
// Same with the luma in VNNI dot products.
int avx512VnniPair(const RowPair& p, int w, ChannelOrder order);

// halve of one output row (`n` pixels) from input rows a, b; returns how
// many output pixels it did (a multiple of 8).
int avx2HalveRow(const uint8_t* a, const uint8_t* b, uint8_t* out, int n);

}  // namespace qel::yuv

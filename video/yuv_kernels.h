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

// Converts the leading multiple of 32 columns; returns how many it did.
int avx2Pair(const RowPair& p, int w, ChannelOrder order);

}  // namespace qel::yuv

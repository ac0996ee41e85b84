// Targets without the x86 vector kernels: no processor feature is reported,
// so the converter and halve choose the scalar code, and the vector entry
// points, never reached, convert no columns.

#include "video/yuv.h"
#include "video/yuv_kernels.h"

namespace qel {

bool haveAVX2() {
  return false;
}
bool haveAVX2VNNI() {
  return false;
}
bool haveAVX512() {
  return false;
}
bool haveAVX512VNNI() {
  return false;
}

namespace yuv {

int avx2Pair(const RowPair&, int, ChannelOrder) {
  return 0;
}
int avx2VnniPair(const RowPair&, int, ChannelOrder) {
  return 0;
}
int avx512Pair(const RowPair&, int, ChannelOrder) {
  return 0;
}
int avx512VnniPair(const RowPair&, int, ChannelOrder) {
  return 0;
}
int avx2HalveRow(const uint8_t*, const uint8_t*, uint8_t*, int) {
  return 0;
}

}  // namespace yuv
}  // namespace qel

// AVX-512 (BW) row-pair kernel, exact to the scalar formula; the AVX2
// kernel's arithmetic at twice the width. Chosen at run time.

#include <immintrin.h>

#include "video/yuv_kernels.h"

namespace qel::yuv {
namespace {

#define QEL_AVX512 __attribute__((target("avx512f,avx512bw")))

constexpr int pairCoef(int lo, int hi) {
  return static_cast<int>((static_cast<unsigned>(hi) << 16) |
                          (static_cast<unsigned>(lo) & 0xffffu));
}

// How far ahead of the loads the rows are prefetched, in bytes. At 4K (a
// frame far beyond the caches) 1024 left the loop waiting on memory; 4096
// measured best of 1024-8192, and 8192 was slower again.
constexpr int kPrefetch = 4096;

// See yuv_avx2.cpp: a pixel's even bytes (R,B or B,R) and odd bytes (G and
// the ignored fourth byte) as 16-bit lanes, weighted with _mm512_madd_epi16.
QEL_AVX512 inline __m512i weigh(__m512i rb, __m512i ga, int cRB, int cGA, int add) {
  __m512i s = _mm512_add_epi32(_mm512_madd_epi16(rb, _mm512_set1_epi32(cRB)),
                               _mm512_madd_epi16(ga, _mm512_set1_epi32(cGA)));
  return _mm512_add_epi32(s, _mm512_set1_epi32(add));
}

}  // namespace

// Luma through _mm512_madd_epi16 over the 16-bit halves.
#define QEL_KERNEL_NAME avx512Pair
#define QEL_KERNEL_TARGET QEL_AVX512
#define QEL_KERNEL_LUMA(px, rb, ga) _mm512_srli_epi32(weigh(rb, ga, yRB, yGA, 128 + (16 << 8)), 8)
#include "video/x86/yuv_avx512_body.inc"
#undef QEL_KERNEL_NAME
#undef QEL_KERNEL_TARGET
#undef QEL_KERNEL_LUMA

// Luma in one VNNI dot product: coefficients as the unsigned operand and the
// pixel bytes, offset by -128 to fit the signed one, as the other:
//   66 (R-128) + 129 (G-128) + 25 (B-128) + 128 * 220 + 128 + (16 << 8)
// equals the formula's numerator exactly; the fourth byte's weight is 0.
#define QEL_KERNEL_NAME avx512VnniPair
#define QEL_KERNEL_TARGET __attribute__((target("avx512f,avx512bw,avx512vnni")))
#define QEL_KERNEL_LUMA(px, rb, ga)                                                                \
  _mm512_srli_epi32(                                                                               \
      _mm512_dpbusd_epi32(_mm512_set1_epi32(128 * 220 + 128 + (16 << 8)), yDot,                    \
                          _mm512_xor_si512(px, _mm512_set1_epi32(static_cast<int>(0x80808080u)))), \
      8)
#include "video/x86/yuv_avx512_body.inc"
#undef QEL_KERNEL_NAME
#undef QEL_KERNEL_TARGET
#undef QEL_KERNEL_LUMA

}  // namespace qel::yuv

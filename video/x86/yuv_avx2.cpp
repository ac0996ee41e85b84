// AVX2 row-pair kernels, exact to the scalar formula. Compiled into a
// generic x86-64 build through function target attributes and only called
// when the processor reports the instructions.

#include <immintrin.h>

#include "video/yuv_kernels.h"

namespace qel::yuv {
namespace {

#define QEL_AVX2 __attribute__((target("avx2")))

// Two 16-bit coefficients for _mm256_madd_epi16 over a pixel's 16-bit halves.
constexpr int pairCoef(int lo, int hi) {
  return static_cast<int>((static_cast<unsigned>(hi) << 16) |
                          (static_cast<unsigned>(lo) & 0xffffu));
}

// A pixel's 32 bits as two 16-bit lanes of its even bytes (R,B for RGBA; B,R
// for BGRA) and its odd bytes (G and the ignored fourth byte, which always
// gets coefficient 0): the weighted sum of one pixel is one madd lane.

// Luma of 8 pixels: ((x + 128) >> 8) + 16 == (x + 128 + 4096) >> 8.
QEL_AVX2 inline __m256i lumaMadd(__m256i rb, __m256i ga, __m256i cRB, __m256i cGA) {
  __m256i s = _mm256_add_epi32(_mm256_madd_epi16(rb, cRB), _mm256_madd_epi16(ga, cGA));
  return _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128 + (16 << 8))), 8);
}

// Chroma of 8 blocks from the block means; ((x + 128) >> 8) + 128 with an
// arithmetic shift equals (x + 128 + 32768) >> 8.
QEL_AVX2 inline __m256i chroma(__m256i rb, __m256i ga, __m256i cRB, __m256i cGA) {
  __m256i s = _mm256_add_epi32(_mm256_madd_epi16(rb, cRB), _mm256_madd_epi16(ga, cGA));
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128 + (128 << 8))), 8);
}

}  // namespace

#define QEL_KERNEL_NAME avx2Pair
#define QEL_KERNEL_TARGET QEL_AVX2
#define QEL_KERNEL_LUMA(px, rb, ga) lumaMadd(rb, ga, yRB, yGA)
#include "video/x86/yuv_avx2_body.inc"
#undef QEL_KERNEL_NAME
#undef QEL_KERNEL_TARGET
#undef QEL_KERNEL_LUMA

// Luma in one VNNI dot product, as in yuv_avx512.cpp.
#define QEL_KERNEL_NAME avx2VnniPair
#define QEL_KERNEL_TARGET __attribute__((target("avx2,avxvnni")))
#define QEL_KERNEL_LUMA(px, rb, ga)                                                              \
  _mm256_srli_epi32(_mm256_dpbusd_avx_epi32(                                                     \
                        _mm256_set1_epi32(128 * 220 + 128 + (16 << 8)), yDot,                    \
                        _mm256_xor_si256(px, _mm256_set1_epi32(static_cast<int>(0x80808080u)))), \
                    8)
#include "video/x86/yuv_avx2_body.inc"
#undef QEL_KERNEL_NAME
#undef QEL_KERNEL_TARGET
#undef QEL_KERNEL_LUMA

}  // namespace qel::yuv

// AVX2 row-pair kernels, exact to the scalar formula. Compiled into a
// generic x86-64 build through function target attributes and only called
// when the processor reports the instructions.

#include <immintrin.h>

#include "video/yuv_kernels.h"

namespace qel::yuv {
namespace {

#define QEL_AVX2 __attribute__((target("avx2")))

// Three signed byte weights in pixel order and a zero for the fourth byte,
// as one 32-bit lane.
constexpr int pixelWeights(int c0, int c1, int c2) {
  return static_cast<int>((static_cast<unsigned>(c0) & 0xffu) |
                          ((static_cast<unsigned>(c1) & 0xffu) << 8) |
                          ((static_cast<unsigned>(c2) & 0xffu) << 16));
}

// How far ahead of the loads the rows are prefetched, in bytes.
constexpr int kPrefetch = 1024;

// Luma numerators: the weights are the unsigned operand of the byte
// multiply-add and the pixel bytes, offset by -128 to fit the signed one:
//   66 (R-128) + 129 (G-128) + 25 (B-128) = numerator - 128 * 220
// with the numerator 66 R + 129 G + 25 B. That sum x lies within 220 * 128
// of zero, so it fits 16 signed bits, and
//   Y = ((numerator + 128) >> 8) + 16 = ((x + 128) >> 8) + 110 + 16,
// the last two terms added to the packed bytes as kLumaOffset.
constexpr int kLumaOffset = 126;

QEL_AVX2 inline __m256i signedPixels(__m256i px) {
  return _mm256_xor_si256(px, _mm256_set1_epi32(static_cast<int>(0x80808080u)));
}

// (x + 128) >> 8, arithmetic, for every signed 16-bit x: the rounding
// multiply by 128 is (x * 128 + 2^14) >> 15, one instruction for the add and
// the shift.
QEL_AVX2 inline __m256i roundShift8(__m256i x) {
  return _mm256_mulhrs_epi16(x, _mm256_set1_epi16(128));
}

// Luma minus kLumaOffset of the 16 pixels of loads a and b of one row,
// 16-bit lanes [a0..a3 b0..b3 | a4..a7 b4..b7].
QEL_AVX2 inline __m256i lumaRow(__m256i a, __m256i b, __m256i yDot) {
  return roundShift8(_mm256_hadd_epi16(_mm256_maddubs_epi16(yDot, signedPixels(a)),
                                       _mm256_maddubs_epi16(yDot, signedPixels(b))));
}

// The same through one VNNI dot product per load, in 32-bit lanes packed to
// the same order; the 128 of the rounding starts the dot product.
__attribute__((target("avx2,avxvnni"))) inline __m256i lumaRowVnni(__m256i a, __m256i b,
                                                                   __m256i yDot) {
  const __m256i round = _mm256_set1_epi32(128);
  return _mm256_packs_epi32(
      _mm256_srai_epi32(_mm256_dpbusd_avx_epi32(round, yDot, signedPixels(a)), 8),
      _mm256_srai_epi32(_mm256_dpbusd_avx_epi32(round, yDot, signedPixels(b)), 8));
}

}  // namespace

#define QEL_KERNEL_NAME avx2Pair
#define QEL_KERNEL_TARGET QEL_AVX2
#define QEL_KERNEL_LUMA_ROW(a, b) lumaRow(a, b, yDot)
#include "video/x86/yuv_avx2_body.inc"
#undef QEL_KERNEL_NAME
#undef QEL_KERNEL_TARGET
#undef QEL_KERNEL_LUMA_ROW

// Luma in VNNI dot products, as in yuv_avx512.cpp.
#define QEL_KERNEL_NAME avx2VnniPair
#define QEL_KERNEL_TARGET __attribute__((target("avx2,avxvnni")))
#define QEL_KERNEL_LUMA_ROW(a, b) lumaRowVnni(a, b, yDot)
#include "video/x86/yuv_avx2_body.inc"
#undef QEL_KERNEL_NAME
#undef QEL_KERNEL_TARGET
#undef QEL_KERNEL_LUMA_ROW

}  // namespace qel::yuv

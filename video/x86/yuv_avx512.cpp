// AVX-512 (BW) row-pair kernels, exact to the scalar formula. Chosen at run
// time.

#include <immintrin.h>

#include "video/yuv_kernels.h"

namespace qel::yuv {
namespace {

#define QEL_AVX512 __attribute__((target("avx512f,avx512bw")))

// Three signed byte weights in pixel order and a zero for the fourth byte,
// as one 32-bit lane.
constexpr int pixelWeights(int c0, int c1, int c2) {
  return static_cast<int>((static_cast<unsigned>(c0) & 0xffu) |
                          ((static_cast<unsigned>(c1) & 0xffu) << 8) |
                          ((static_cast<unsigned>(c2) & 0xffu) << 16));
}

// How far ahead of the loads the rows are prefetched, in bytes. At 4K (a
// frame far beyond the caches) 1024 left the loop waiting on memory; 4096
// measured best of 1024-8192, and 8192 was slower again.
constexpr int kPrefetch = 4096;

// Luma numerators: the weights are the unsigned operand of the byte
// multiply-add and the pixel bytes, offset by -128 to fit the signed one:
//   66 (R-128) + 129 (G-128) + 25 (B-128) + 128 * 220 + 128 + (16 << 8)
// equals 66 R + 129 G + 25 B + 128 + (16 << 8) exactly; the fourth byte's
// weight is 0. The sum is positive and below 2^16.
constexpr int kLumaBias = 128 * 220 + 128 + (16 << 8);
// Chroma numerators plus 128 + (128 << 8): positive and below 2^16, so that
// the shift by 8 is Cb or Cr.
constexpr int kChromaBias = 128 + (128 << 8);

QEL_AVX512 inline __m512i signedPixels(__m512i px) {
  return _mm512_xor_si512(px, _mm512_set1_epi32(static_cast<int>(0x80808080u)));
}

// The four byte products of each 32-bit lane of a (unsigned) and b (signed)
// summed, plus bias: the VNNI dot product in two steps. Each adjacent pair
// of products stays within 16 signed bits for the weights used here.
QEL_AVX512 inline __m512i dot(__m512i a, __m512i b, int bias) {
  return _mm512_add_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(a, b), _mm512_set1_epi16(1)),
                          _mm512_set1_epi32(bias));
}

}  // namespace

#define QEL_KERNEL_NAME avx512Pair
#define QEL_KERNEL_TARGET QEL_AVX512
#define QEL_KERNEL_DOT(bias, a, b) dot(a, b, bias)
#include "video/x86/yuv_avx512_body.inc"
#undef QEL_KERNEL_NAME
#undef QEL_KERNEL_TARGET
#undef QEL_KERNEL_DOT

// The dot products in one VNNI instruction each, the bias its start.
#define QEL_KERNEL_NAME avx512VnniPair
#define QEL_KERNEL_TARGET __attribute__((target("avx512f,avx512bw,avx512vnni")))
#define QEL_KERNEL_DOT(bias, a, b) _mm512_dpbusd_epi32(_mm512_set1_epi32(bias), a, b)
#include "video/x86/yuv_avx512_body.inc"
#undef QEL_KERNEL_NAME
#undef QEL_KERNEL_TARGET
#undef QEL_KERNEL_DOT

}  // namespace qel::yuv

// AVX2 row-pair kernel, exact to the scalar formula. Compiled into a generic
// x86-64 build through function target attributes and only called when the
// processor reports AVX2.

#include <immintrin.h>

#include "video/yuv_kernels.h"

namespace qel::yuv {
namespace {

#define QEL_AVX2 __attribute__((target("avx2")))

// Two 16-bit coefficients for _mm256_madd_epi16 over a pixel's 16-bit halves.
constexpr int pairCoef(int lo, int hi) { return static_cast<int>((static_cast<unsigned>(hi) << 16) | (static_cast<unsigned>(lo) & 0xffffu)); }

struct Coefs {
  __m256i yRB, yGA, uRB, uGA, vRB, vGA;
};

// A pixel's 32 bits split into two 16-bit lanes of its even bytes (R,B for
// RGBA; B,R for BGRA) and its odd bytes (G and the ignored fourth byte, which
// always gets coefficient 0).
QEL_AVX2 inline Coefs coefs(ChannelOrder order) {
  bool rgba = order == ChannelOrder::RGBA;
  Coefs c;
  c.yRB = _mm256_set1_epi32(rgba ? pairCoef(66, 25) : pairCoef(25, 66));
  c.yGA = _mm256_set1_epi32(pairCoef(129, 0));
  c.uRB = _mm256_set1_epi32(rgba ? pairCoef(-38, 112) : pairCoef(112, -38));
  c.uGA = _mm256_set1_epi32(pairCoef(-74, 0));
  c.vRB = _mm256_set1_epi32(rgba ? pairCoef(112, -18) : pairCoef(-18, 112));
  c.vGA = _mm256_set1_epi32(pairCoef(-94, 0));
  return c;
}

// Luma of 8 pixels as 32-bit lanes. (x + 128) >> 8) + 16 == (x + 128 + 4096) >> 8.
QEL_AVX2 inline __m256i luma(__m256i rb, __m256i ga, const Coefs& c) {
  __m256i s = _mm256_add_epi32(_mm256_madd_epi16(rb, c.yRB), _mm256_madd_epi16(ga, c.yGA));
  return _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128 + (16 << 8))), 8);
}

// Chroma of 8 blocks from the block means; ((x + 128) >> 8) + 128 with an
// arithmetic shift equals (x + 128 + 32768) >> 8.
QEL_AVX2 inline __m256i chroma(__m256i rb, __m256i ga, __m256i cRB, __m256i cGA) {
  __m256i s = _mm256_add_epi32(_mm256_madd_epi16(rb, cRB), _mm256_madd_epi16(ga, cGA));
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128 + (128 << 8))), 8);
}

// 32 bytes from four vectors of 8 32-bit values in 0..255, in order.
QEL_AVX2 inline __m256i pack4(__m256i a, __m256i b, __m256i c, __m256i d) {
  __m256i ab = _mm256_packus_epi32(a, b);
  __m256i cd = _mm256_packus_epi32(c, d);
  __m256i bytes = _mm256_packus_epi16(ab, cd);
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

}  // namespace

QEL_AVX2 int avx2Pair(const RowPair& p, int w, ChannelOrder order) {
  const Coefs c = coefs(order);
  const __m256i lowBytes = _mm256_set1_epi32(0x00ff00ff);
  const __m256i chromaOrder =
      _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,  //
                       0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
  // Locals: the stores below go through uint8_t pointers, which may alias
  // the RowPair and would force a reload of its fields on every step.
  const uint8_t* const r0 = p.r0;
  const uint8_t* const r1 = p.r1;
  uint8_t* const y0 = p.y0;
  uint8_t* const y1 = p.y1;
  uint8_t* const u = p.u;
  uint8_t* const v = p.v;
  const int n = w & ~31;
  for (int x = 0; x < n; x += 32) {
    __m256i rbSum[4], gaSum[4], yTop[4], yBot[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * (x + 8 * k)));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * (x + 8 * k)));
      __m256i tRB = _mm256_and_si256(t, lowBytes);
      __m256i tGA = _mm256_srli_epi16(t, 8);
      __m256i bRB = _mm256_and_si256(b, lowBytes);
      __m256i bGA = _mm256_srli_epi16(b, 8);
      yTop[k] = luma(tRB, tGA, c);
      yBot[k] = luma(bRB, bGA, c);
      rbSum[k] = _mm256_add_epi16(tRB, bRB);
      gaSum[k] = _mm256_add_epi16(tGA, bGA);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), pack4(yTop[0], yTop[1], yTop[2], yTop[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), pack4(yBot[0], yBot[1], yBot[2], yBot[3]));

    // Horizontal neighbours are adjacent 32-bit lanes; adding them as 32-bit
    // values adds both packed 16-bit channels at once (sums stay below 1021,
    // no carry between them). Block order afterwards: [0 1 4 5 | 2 3 6 7].
    __m256i rb01 = _mm256_srli_epi16(_mm256_hadd_epi32(rbSum[0], rbSum[1]), 2);
    __m256i rb23 = _mm256_srli_epi16(_mm256_hadd_epi32(rbSum[2], rbSum[3]), 2);
    __m256i ga01 = _mm256_srli_epi16(_mm256_hadd_epi32(gaSum[0], gaSum[1]), 2);
    __m256i ga23 = _mm256_srli_epi16(_mm256_hadd_epi32(gaSum[2], gaSum[3]), 2);
    __m256i u16 = _mm256_packus_epi32(chroma(rb01, ga01, c.uRB, c.uGA), chroma(rb23, ga23, c.uRB, c.uGA));
    __m256i v16 = _mm256_packus_epi32(chroma(rb01, ga01, c.vRB, c.vGA), chroma(rb23, ga23, c.vRB, c.vGA));
    __m256i uv = _mm256_packus_epi16(u16, v16);
    uv = _mm256_permutevar8x32_epi32(uv, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    uv = _mm256_shuffle_epi8(uv, chromaOrder);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  return n;
}

}  // namespace qel::yuv

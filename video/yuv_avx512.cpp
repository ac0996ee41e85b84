// AVX-512 (BW) row-pair kernel, exact to the scalar formula; the AVX2
// kernel's arithmetic at twice the width. Chosen at run time.

#include <immintrin.h>

#include "video/yuv_kernels.h"

namespace qel::yuv {
namespace {

#define QEL_AVX512 __attribute__((target("avx512f,avx512bw")))

constexpr int pairCoef(int lo, int hi) {
  return static_cast<int>((static_cast<unsigned>(hi) << 16) | (static_cast<unsigned>(lo) & 0xffffu));
}

// See yuv_avx2.cpp: a pixel's even bytes (R,B or B,R) and odd bytes (G and
// the ignored fourth byte) as 16-bit lanes, weighted with _mm512_madd_epi16.
QEL_AVX512 inline __m512i weigh(__m512i rb, __m512i ga, int cRB, int cGA, int add) {
  __m512i s = _mm512_add_epi32(_mm512_madd_epi16(rb, _mm512_set1_epi32(cRB)),
                               _mm512_madd_epi16(ga, _mm512_set1_epi32(cGA)));
  return _mm512_add_epi32(s, _mm512_set1_epi32(add));
}

}  // namespace

QEL_AVX512 int avx512Pair(const RowPair& p, int w, ChannelOrder order) {
  const bool rgba = order == ChannelOrder::RGBA;
  const int yRB = rgba ? pairCoef(66, 25) : pairCoef(25, 66);
  const int yGA = pairCoef(129, 0);
  const int uRB = rgba ? pairCoef(-38, 112) : pairCoef(112, -38);
  const int uGA = pairCoef(-74, 0);
  const int vRB = rgba ? pairCoef(112, -18) : pairCoef(-18, 112);
  const int vGA = pairCoef(-94, 0);
  const __m512i lowBytes = _mm512_set1_epi32(0x00ff00ff);
  // After the two packs, 32-bit group j of the result sits at 4 * (j % 4) + j / 4.
  const __m512i unpack = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);

  const int n = w & ~63;
  for (int x = 0; x < n; x += 64) {
    __m512i rbSum[4], gaSum[4], yTop[4], yBot[4];
    for (int k = 0; k < 4; ++k) {
      __m512i t = _mm512_loadu_si512(p.r0 + 4 * (x + 16 * k));
      __m512i b = _mm512_loadu_si512(p.r1 + 4 * (x + 16 * k));
      __m512i tRB = _mm512_and_si512(t, lowBytes);
      __m512i tGA = _mm512_srli_epi16(t, 8);
      __m512i bRB = _mm512_and_si512(b, lowBytes);
      __m512i bGA = _mm512_srli_epi16(b, 8);
      yTop[k] = _mm512_srli_epi32(weigh(tRB, tGA, yRB, yGA, 128 + (16 << 8)), 8);
      yBot[k] = _mm512_srli_epi32(weigh(bRB, bGA, yRB, yGA, 128 + (16 << 8)), 8);
      rbSum[k] = _mm512_add_epi16(tRB, bRB);
      gaSum[k] = _mm512_add_epi16(tGA, bGA);
    }
    for (int row = 0; row < 2; ++row) {
      __m512i* y = row ? yBot : yTop;
      __m512i bytes = _mm512_packus_epi16(_mm512_packus_epi32(y[0], y[1]), _mm512_packus_epi32(y[2], y[3]));
      _mm512_storeu_si512((row ? p.y1 : p.y0) + x, _mm512_permutexvar_epi32(unpack, bytes));
    }

    // Horizontal neighbours are adjacent 32-bit lanes: gathering the even and
    // the odd ones of two vectors and adding them gives 16 blocks in order.
    __m512i uc[2], vc[2];
    for (int h = 0; h < 2; ++h) {
      __m512i a = rbSum[2 * h], b = rbSum[2 * h + 1];
      __m512i rb = _mm512_srli_epi16(
          _mm512_add_epi32(_mm512_permutex2var_epi32(a, evens, b), _mm512_permutex2var_epi32(a, odds, b)), 2);
      a = gaSum[2 * h];
      b = gaSum[2 * h + 1];
      __m512i ga = _mm512_srli_epi16(
          _mm512_add_epi32(_mm512_permutex2var_epi32(a, evens, b), _mm512_permutex2var_epi32(a, odds, b)), 2);
      uc[h] = _mm512_srai_epi32(weigh(rb, ga, uRB, uGA, 128 + (128 << 8)), 8);
      vc[h] = _mm512_srai_epi32(weigh(rb, ga, vRB, vGA, 128 + (128 << 8)), 8);
    }
    __m512i uv = _mm512_packus_epi16(_mm512_packus_epi32(uc[0], uc[1]), _mm512_packus_epi32(vc[0], vc[1]));
    uv = _mm512_permutexvar_epi32(unpack, uv);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.u + x / 2), _mm512_castsi512_si256(uv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
  }
  return n;
}

}  // namespace qel::yuv

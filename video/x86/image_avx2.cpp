// AVX2 row of halve, exact to the scalar loop: 8 output pixels at a time.

#include <immintrin.h>

#include "video/yuv_kernels.h"

namespace qel::yuv {

__attribute__((target("avx2"))) int avx2HalveRow(const uint8_t* a, const uint8_t* b, uint8_t* out,
                                                 int n) {
  const __m256i lowBytes = _mm256_set1_epi32(0x00ff00ff);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const int m = n & ~7;
  for (int x = 0; x < m; x += 8) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * x));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * x + 32));
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * x));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8 * x + 32));
    // Bytes 0 and 2 / 1 and 3 of each pixel as 16-bit lanes, both rows added.
    __m256i ev0 = _mm256_add_epi16(_mm256_and_si256(a0, lowBytes), _mm256_and_si256(b0, lowBytes));
    __m256i ev1 = _mm256_add_epi16(_mm256_and_si256(a1, lowBytes), _mm256_and_si256(b1, lowBytes));
    __m256i od0 = _mm256_add_epi16(_mm256_srli_epi16(a0, 8), _mm256_srli_epi16(b0, 8));
    __m256i od1 = _mm256_add_epi16(_mm256_srli_epi16(a1, 8), _mm256_srli_epi16(b1, 8));
    // Neighbouring pixels are adjacent 32-bit lanes; sums stay below 1021,
    // so adding whole lanes adds both 16-bit channels without carry.
    __m256i ev = _mm256_srli_epi16(_mm256_hadd_epi32(ev0, ev1), 2);
    __m256i od = _mm256_srli_epi16(_mm256_hadd_epi32(od0, od1), 2);
    __m256i px = _mm256_or_si256(_mm256_or_si256(ev, _mm256_slli_epi16(od, 8)), opaque);
    // hadd leaves pixels as [0 1 4 5 | 2 3 6 7].
    px = _mm256_permute4x64_epi64(px, 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), px);
  }
  return m;
}

}  // namespace qel::yuv

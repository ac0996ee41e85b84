#include "video/h264_encoder.h"

#include <gtest/gtest.h>

#include <random>

namespace qel {
namespace {

// Bytes out for `frames` pictures of fresh noise in 64-pixel tiles at
// 30 frames a second: content the encoder cannot make small, so its output
// follows its rate.
int64_t encodeNoise(H264Encoder& enc, I420& pic, std::mt19937& rng, int frames, int64_t& ms) {
  int64_t bytes = 0;
  for (int i = 0; i < frames; ++i) {
    for (int t = 0; t < 12; ++t) {
      const int x0 = static_cast<int>(rng() % static_cast<unsigned>(pic.width - 64));
      const int y0 = static_cast<int>(rng() % static_cast<unsigned>(pic.height - 64));
      for (int y = y0; y < y0 + 64; ++y)
        for (int x = x0; x < x0 + 64; ++x)
          pic.y()[static_cast<size_t>(y) * pic.strideY() + x] = static_cast<uint8_t>(rng());
    }
    auto out = enc.Encode(pic, ms);
    EXPECT_TRUE(out.has_value());
    if (out) bytes += static_cast<int64_t>(out->size());
    ms += 33;
  }
  return bytes;
}

TEST(H264Encoder, ARateSetBetweenPicturesTakesEffect) {
  auto enc = H264Encoder::Create({640, 360, 4'000'000, 30});
  ASSERT_TRUE(enc.has_value());
  I420 pic(640, 360);
  std::fill(pic.buf.begin(), pic.buf.end(), uint8_t{128});
  std::mt19937 rng(7);
  int64_t ms = 0;
  (void)encodeNoise(**enc, pic, rng, 30, ms);  // the key frame and the settling
  const int64_t high = encodeNoise(**enc, pic, rng, 60, ms);
  ASSERT_TRUE((*enc)->SetBitrate(300'000).has_value());
  (void)encodeNoise(**enc, pic, rng, 30, ms);
  const int64_t low = encodeNoise(**enc, pic, rng, 60, ms);
  // Two seconds at 300 kbit/s are 75 kB; allow the rate control its slack.
  EXPECT_LT(low, 75'000 * 3 / 2);
  EXPECT_LT(low * 3, high);
  ASSERT_TRUE((*enc)->SetBitrate(4'000'000).has_value());
  (void)encodeNoise(**enc, pic, rng, 30, ms);
  EXPECT_GT(encodeNoise(**enc, pic, rng, 60, ms), low * 2);
}

}  // namespace
}  // namespace qel

#include "video/h264_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>

namespace qel {
namespace {

// Bytes out for `frames` pictures with twelve new tiles of noise each (32
// pixels: a busy 1080p screen halved), at 30 frames a second: content the
// encoder cannot make small, so its output follows its rate.
int64_t encodeNoise(H264Encoder& enc, I420& pic, std::mt19937& rng, int frames, int64_t& ms) {
  int64_t bytes = 0;
  for (int i = 0; i < frames; ++i) {
    for (int t = 0; t < 12; ++t) {
      const int x0 = static_cast<int>(rng() % static_cast<unsigned>(pic.width - 32));
      const int y0 = static_cast<int>(rng() % static_cast<unsigned>(pic.height - 32));
      for (int y = y0; y < y0 + 32; ++y)
        for (int x = x0; x < x0 + 32; ++x)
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
  auto enc = H264Encoder::Create({960, 540, 4'000'000, 30});
  ASSERT_TRUE(enc.has_value());
  I420 pic(960, 540);
  std::fill(pic.buf.begin(), pic.buf.end(), uint8_t{128});
  std::mt19937 rng(7);
  int64_t ms = 0;
  (void)encodeNoise(**enc, pic, rng, 30, ms);  // the key frame and the settling
  (void)encodeNoise(**enc, pic, rng, 60, ms);
  ASSERT_TRUE((*enc)->SetBitrate(1'000'000).has_value());
  (void)encodeNoise(**enc, pic, rng, 30, ms);
  int64_t low = 0;
  int largest = 0, coded = 0;
  for (int i = 0; i < 60; ++i) {
    const int64_t b = encodeNoise(**enc, pic, rng, 1, ms);
    low += b;
    largest = std::max(largest, static_cast<int>(b));
    coded += b > 0;
  }
  // The rate is met by coarser pictures, not by skipping most of them and
  // sending a huge one now and then.
  EXPECT_GE(coded, 40);
  EXPECT_LT(largest, 25'000);
  // Two seconds at 1 Mbit/s are 250 kB; allow the rate control its slack.
  EXPECT_LT(low, 250'000 * 3 / 2);
  ASSERT_TRUE((*enc)->SetBitrate(4'000'000).has_value());
  (void)encodeNoise(**enc, pic, rng, 30, ms);
  EXPECT_GT(encodeNoise(**enc, pic, rng, 60, ms), low * 2);
}

// The slices (NAL units of type 1 or 5) of an access unit.
int slices(std::span<const uint8_t> au) {
  int n = 0;
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const int type = au[i + 3] & 0x1f;
      n += type == 1 || type == 5;
    }
  return n;
}

// A key frame whose start the viewer lost must not be decodable from a
// later slice of it: every picture, the large key frames of a busy screen
// above all, is one slice.
TEST(H264Encoder, EveryPictureIsOneSlice) {
  auto enc = H264Encoder::Create({1920, 1080, 6'000'000, 30});
  ASSERT_TRUE(enc.has_value());
  I420 pic(1920, 1080);
  std::mt19937 rng(3);
  for (uint8_t& b : pic.buf) b = static_cast<uint8_t>(rng());
  int64_t ms = 0;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i == 4) (*enc)->ForceKeyFrame();
    auto out = (*enc)->Encode(pic, ms);
    ASSERT_TRUE(out.has_value());
    if (i == 0 || i == 4) {
      EXPECT_GT(out->size(), 100'000u);  // a key frame of noise
    }
    if (!out->empty()) {
      EXPECT_EQ(slices(*out), 1);
    }
    ms += 33;
    pic.y()[static_cast<size_t>(i) * 4000] ^= 0xff;
  }
}

}  // namespace
}  // namespace qel

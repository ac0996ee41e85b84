/*
 * Checks the RGBA/BGRA to I420 conversion from single colours up to whole pictures. Fixed colours
 * and a hand-computed block pin the formula itself; the scalar kernel then serves as the yardstick
 * for the vector kernels, picture reuse and different worker counts. Images come from seeded
 * generators, and most comparisons take the whole output buffer, so one wrong byte in any plane
 * fails them.
 */
#include "video/yuv.h"

#include <gtest/gtest.h>

#include <random>

namespace qel {
namespace {

// The same size and seed give the same bytes, so a failure can be repeated. The fourth byte of
// each pixel is random too.
Image randomImage(int w, int h, ChannelOrder order, uint32_t seed) {
  Image img(w, h, order);
  std::mt19937 rng(seed);
  for (auto& b : img.pix) b = static_cast<uint8_t>(rng());
  return img;
}

Image uniform(int w, int h, uint8_t r, uint8_t g, uint8_t b, ChannelOrder order) {
  Image img(w, h, order);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = order == ChannelOrder::RGBA ? r : b;
    img.pix[i + 1] = g;
    img.pix[i + 2] = order == ChannelOrder::RGBA ? b : r;
    img.pix[i + 3] = 7;
  }
  return img;
}

// Expected picture for a source of any size: both dimensions are rounded down to even, as chroma
// needs whole 2x2 blocks, and the scalar kernel converts every row in one call.
I420 reference(const ImageView& src) {
  I420 pic(src.width & ~1, src.height & ~1);
  convertRows(src, pic, 0, pic.height, Kernel::Scalar);
  return pic;
}

TEST(RgbaToI420, ColourTable) {
  struct Case {
    const char* name;
    uint8_t r, g, b;
    uint8_t y, cb, cr;
  };
  // Red's cb shows the rounding: (-38 * 255 + 128) >> 8 is -38, the floor of -37.35, which gives
  // 90; a division truncating toward zero would give 91.
  const Case cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
      {"red", 255, 0, 0, 82, 90, 240},   {"green", 0, 255, 0, 144, 54, 34},
      {"blue", 0, 0, 255, 41, 240, 110}, {"grey", 128, 128, 128, 126, 128, 128},
  };
  for (ChannelOrder order : {ChannelOrder::RGBA, ChannelOrder::BGRA}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (order == ChannelOrder::RGBA ? " RGBA" : " BGRA"));
      // 70 columns: the vector kernel's 32-column steps plus a scalar tail.
      Image img = uniform(70, 4, c.r, c.g, c.b, order);
      auto pic = rgbaToI420(img.view(), nullptr);
      ASSERT_EQ(pic->width, 70);
      for (int i = 0; i < 70 * 4; ++i) ASSERT_EQ(pic->y()[i], c.y) << i;
      // Chroma has half the columns and half the rows, so 70x4 pixels leave 35 * 2 samples in each
      // plane.
      for (int i = 0; i < 35 * 2; ++i) {
        ASSERT_EQ(pic->u()[i], c.cb) << i;
        ASSERT_EQ(pic->v()[i], c.cr) << i;
      }
    }
  }
}

TEST(RgbaToI420, ChromaFloorsTheBlockMean) {
  // Red values 0, 0, 0, 3 average to 0.75 -> 0, so the block is black.
  Image img = uniform(2, 2, 0, 0, 0, ChannelOrder::RGBA);
  // Byte 12 is the red of the fourth pixel, at the bottom right of the block.
  img.pix[12] = 3;
  auto pic = rgbaToI420(img.view(), nullptr);
  EXPECT_EQ(pic->u()[0], 128);
  EXPECT_EQ(pic->v()[0], 128);
  // Luma is computed per pixel, not from the mean: (198 + 128) >> 8 is 1, so this sample is 17
  // while the block's chroma stays neutral.
  EXPECT_EQ(pic->y()[3], ((66 * 3 + 128) >> 8) + 16);
}

TEST(RgbaToI420, VectorKernelsMatchScalarForAllWidths) {
  struct K {
    Kernel kernel;
    bool have;
    const char* name;
  };
  const K kernels[] = {{Kernel::AVX2, haveAVX2(), "avx2"},
                       {Kernel::AVX2VNNI, haveAVX2VNNI(), "avx2vnni"},
                       {Kernel::AVX512, haveAVX512(), "avx512"},
                       {Kernel::AVX512VNNI, haveAVX512VNNI(), "avx512vnni"}};
  for (const K& k : kernels) {
    // A kernel reported as unavailable is skipped silently, so a pass covers only those the
    // machine can run.
    if (!k.have) continue;
    for (ChannelOrder order : {ChannelOrder::RGBA, ChannelOrder::BGRA}) {
      // Every width up to two 64-column steps plus the longest tails.
      for (int w = 2; w <= 260; w += 2) {
        SCOPED_TRACE(std::string(k.name) + " width " + std::to_string(w));
        // Random bytes, and bytes at the ends of the range, where a 16-bit
        // intermediate would overflow or saturate first.
        Image edges = randomImage(w, 4, order, static_cast<uint32_t>(w));
        // The lowest random bit picks the extreme, so 0 and 255 mix within pixels and blocks and
        // the positive and negative chroma weights are pushed both ways.
        for (auto& b : edges.pix) b = (b & 1) ? 255 : 0;
        for (const Image& img : {randomImage(w, 4, order, static_cast<uint32_t>(w)), edges}) {
          I420 want = reference(img.view());
          I420 got(w, 4);
          convertRows(img.view(), got, 0, 4, k.kernel);
          ASSERT_EQ(got.buf, want.buf);
        }
      }
    }
  }
}

TEST(RgbaToI420, AlphaHasNoInfluence) {
  Image a = randomImage(66, 6, ChannelOrder::RGBA, 1);
  Image b = a;
  // Inverting the bits changes every fourth byte, whatever its value was.
  for (size_t i = 3; i < b.pix.size(); i += 4) b.pix[i] = static_cast<uint8_t>(~b.pix[i]);
  EXPECT_EQ(rgbaToI420(a.view(), nullptr)->buf, rgbaToI420(b.view(), nullptr)->buf);
}

TEST(RgbaToI420, OddSizeDropsLastColumnAndRowUnread) {
  Image img = randomImage(1921, 1081, ChannelOrder::RGBA, 2);
  // Convert from a buffer that ends right after the last pixel read: the
  // 1921st column and 1081st row are cut off, so any read of them would
  // reach past the end (sanitizer builds report it).
  ImageView v = img.view();
  auto pic = rgbaToI420(v, nullptr);
  ASSERT_EQ(pic->width, 1920);
  ASSERT_EQ(pic->height, 1080);
  EXPECT_EQ(pic->buf.size(), 1920u * 1080u * 3u / 2u);

  // 1079 full strides plus the 1920 pixels used of the last row; the stride still spans the odd
  // source width, so rows start where they did in the full image.
  std::vector<uint8_t> cut(img.stride * 1079 + 1920 * 4);
  std::copy_n(img.pix.begin(), cut.size(), cut.begin());
  ImageView tight{cut.data(), 1920, 1080, img.stride, ChannelOrder::RGBA};
  EXPECT_EQ(rgbaToI420(tight, nullptr)->buf, pic->buf);
  EXPECT_EQ(reference(v).buf, pic->buf);
}

TEST(RgbaToI420, TinySourceGivesEmptyPicture) {
  Image img(1, 1);
  auto pic = rgbaToI420(img.view(), nullptr);
  EXPECT_EQ(pic->width, 0);
  EXPECT_EQ(pic->height, 0);
  EXPECT_TRUE(pic->buf.empty());
  // Zero rows must yield no bands at all, rather than one empty band.
  EXPECT_TRUE(bandSplit(0, 8).empty());
}

TEST(RgbaToI420, ReusesPictureOfTheSameSize) {
  Image a = randomImage(64, 32, ChannelOrder::RGBA, 3);
  auto first = rgbaToI420(a.view(), nullptr);
  auto firstBytes = first->buf;
  Image b = randomImage(64, 32, ChannelOrder::RGBA, 4);
  auto second = rgbaToI420(b.view(), first);
  // The same object must come back although the test still holds a pointer to it, so the picture
  // behind `first` is overwritten by the second conversion.
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(second->buf, reference(b.view()).buf);

  Image c = randomImage(32, 32, ChannelOrder::RGBA, 5);
  // With another width the old picture cannot be reused: a new one is expected, and this copy
  // shows that the old bytes are left alone.
  auto before = second->buf;
  auto third = rgbaToI420(c.view(), second);
  EXPECT_NE(third.get(), second.get());
  EXPECT_EQ(second->buf, before);
  EXPECT_EQ(third->width, 32);
}

TEST(RgbaToI420, BandSplit) {
  struct Case {
    int h, n;
    size_t bands;
    Band last;
  };
  // The expected bands are whole row pairs, rounded up, with the last band taking what remains.
  // For 900 rows and 8 workers, 450 pairs / 8 rounds up to 57 pairs or 114 rows, so the last band
  // starts at 7 * 114 = 798. Sixteen workers still give 8 bands, and 6 rows give no more than 3.
  const Case cases[] = {
      {1080, 8, 8, {952, 1080}}, {1080, 4, 4, {810, 1080}},  {900, 8, 8, {798, 900}},
      {1080, 2, 2, {540, 1080}}, {1080, 16, 8, {952, 1080}}, {2, 8, 1, {0, 2}},
      {6, 4, 3, {4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + " rows, " + std::to_string(c.n) + " workers");
    auto bands = bandSplit(c.h, c.n);
    ASSERT_EQ(bands.size(), c.bands);
    EXPECT_EQ(bands.back(), c.last);
    // Bands must join without gap or overlap and start on even rows, since two luma rows share one
    // chroma row and an odd start would split a pair between workers.
    int next = 0;
    for (const Band& b : bands) {
      EXPECT_EQ(b.first, next);
      EXPECT_EQ(b.first % 2, 0);
      next = b.end;
    }
    EXPECT_EQ(next, c.h);
  }
}

TEST(RgbaToI420, AnyWorkerCountGivesTheSameResult) {
  Image img = randomImage(200, 90, ChannelOrder::BGRA, 6);
  I420 want = reference(img.view());
  // The counts include one that does not divide the 45 row pairs evenly and one above the largest
  // band count in the table of BandSplit.
  for (int n : {1, 2, 3, 8, 16}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(rgbaToI420(img.view(), nullptr, n)->buf, want.buf);
  }
}

}  // namespace
}  // namespace qel

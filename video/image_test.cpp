/*
 * Checks the 2:1 downscale against hand-computed blocks, padded rows, a plain restatement of the
 * formula and inputs too small to give a pixel. The cases go through halve, which calls halveInto,
 * so they exercise whichever path the processor selects, vector or scalar.
 */
#include "video/image.h"

#include <gtest/gtest.h>

#include <random>

namespace qel {
namespace {

TEST(Halve, FloorsTheMeanAndDropsTheOddColumnAndRow) {
  Image src(5, 3);
  // Block (0,0) in the red channel: 10, 11 / 12, 13 -> 46 / 4 = 11.5 -> 11.
  src.row(0)[0] = 10;
  src.row(0)[4] = 11;
  src.row(1)[0] = 12;
  src.row(1)[4] = 13;
  // Green of block (1,0): 255 * 3 + 254 = 1019 -> 254.
  src.row(0)[8 + 1] = 255;
  src.row(0)[12 + 1] = 255;
  src.row(1)[8 + 1] = 255;
  src.row(1)[12 + 1] = 254;
  // The dropped last column and row must not leak in.
  for (int y = 0; y < 3; ++y) src.row(y)[16 + 2] = 200;
  for (int x = 0; x < 5; ++x) src.row(2)[4 * x + 2] = 200;

  Image out = halve(src.view());
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 1);
  EXPECT_EQ(out.pix[0], 11);
  EXPECT_EQ(out.pix[4 + 1], 254);
  // Blue of block (1,0), beside the dropped column: a single leaked 200 would show as 200 / 4 =
  // 50.
  EXPECT_EQ(out.pix[4 + 2], 0);
  EXPECT_EQ(out.pix[2], 0);
}

TEST(Halve, OutputIsOpaqueAndKeepsChannelOrder) {
  Image src(4, 4, ChannelOrder::BGRA);  // all bytes 0: fully transparent black
  Image out = halve(src.view());
  EXPECT_EQ(out.order, ChannelOrder::BGRA);
  ASSERT_EQ(out.pix.size(), 2u * 2u * 4u);
  for (size_t i = 0; i < out.pix.size(); ++i) EXPECT_EQ(out.pix[i], i % 4 == 3 ? 255 : 0) << i;
}

TEST(Halve, ReadsRowsThroughTheStride) {
  // Two rows of one 2x1-pixel block, 8 bytes apart with 4 bytes of padding.
  std::vector<uint8_t> buf = {40, 0, 0, 0, 44, 0, 0, 0, 99, 99, 99, 99,
                              48, 0, 0, 0, 52, 0, 0, 0, 99, 99, 99, 99};
  // (40 + 44 + 48 + 52) / 4 = 46; taking the rows as 8 bytes apart would mix in a 99 and give 57.
  ImageView v{buf.data(), 2, 2, 12, ChannelOrder::RGBA};
  Image out = halve(v);
  ASSERT_EQ(out.width, 1);
  EXPECT_EQ(out.pix[0], 46);
}

TEST(Halve, MatchesTheFormulaForAllWidths) {
  std::mt19937 rng(7);
  // Output rows of 0 to 35 pixels let a vector kernel's hand-over to the scalar loop fall at many
  // offsets.
  for (int w = 1; w <= 70; ++w) {
    SCOPED_TRACE(w);
    Image src(w, 5);
    for (auto& b : src.pix) b = static_cast<uint8_t>(rng());
    Image out = halve(src.view());
    ASSERT_EQ(out.width, w / 2);
    ASSERT_EQ(out.height, 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < w / 2; ++x)
        for (int c = 0; c < 4; ++c) {
          int sum = src.row(2 * y)[8 * x + c] + src.row(2 * y)[8 * x + 4 + c] +
                    src.row(2 * y + 1)[8 * x + c] + src.row(2 * y + 1)[8 * x + 4 + c];
          ASSERT_EQ(out.row(y)[4 * x + c], c == 3 ? 255 : sum >> 2) << x << "," << y << "," << c;
        }
  }
}

TEST(Halve, TinyInputsGiveEmptyImages) {
  // 1 / 2 is 0 in integers: the first result has no columns, the second 3 columns but no rows.
  EXPECT_EQ(halve(Image(1, 7).view()).pix.size(), 0u);
  EXPECT_EQ(halve(Image(7, 1).view()).pix.size(), 0u);
}

}  // namespace
}  // namespace qel

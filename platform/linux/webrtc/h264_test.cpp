#include "platform/linux/webrtc/h264.h"

#include <gtest/gtest.h>

namespace qel::webrtc {
namespace {

TEST(H264, MarksOnlyConstrainedBaselineSpsUnits) {
  using V = std::vector<uint8_t>;
  struct Case {
    const char* name;
    V in, want;
  } cases[] = {
      {"OpenH264 SPS after a 4-byte start code",
       {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0x8c, 0, 0, 1, 0x68, 0xce},
       {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0x8c, 0, 0, 1, 0x68, 0xce}},
      {"3-byte start code, and a second SPS",
       {0, 0, 1, 0x67, 0x42, 0xc0, 0x28, 0, 0, 1, 0x67, 0x42, 0x40, 0x1f},
       {0, 0, 1, 0x67, 0x42, 0xe0, 0x28, 0, 0, 1, 0x67, 0x42, 0x60, 0x1f}},
      {"plain baseline (no constraint_set1) is left alone",
       {0, 0, 1, 0x67, 0x42, 0x80, 0x1f},
       {0, 0, 1, 0x67, 0x42, 0x80, 0x1f}},
      {"high profile is left alone",
       {0, 0, 1, 0x67, 0x64, 0x40, 0x28},
       {0, 0, 1, 0x67, 0x64, 0x40, 0x28}},
      {"slices and PPS untouched",
       {0, 0, 1, 0x65, 0x42, 0xc0, 0, 0, 1, 0x68, 0x42, 0xc0},
       {0, 0, 1, 0x65, 0x42, 0xc0, 0, 0, 1, 0x68, 0x42, 0xc0}},
      {"truncated SPS", {0, 0, 1, 0x67, 0x42}, {0, 0, 1, 0x67, 0x42}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    markConstrainedBaseline(c.in);
    EXPECT_EQ(c.in, c.want);
  }
}

TEST(H264, FindsTheFirstPacketOfAKeyFrame) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool key;
  };
  const std::vector<Case> cases = {
      {"SPS alone", {0x67, 0x42, 0xc0, 0x1f}, true},
      {"aggregate led by the SPS", {0x78, 0x00, 0x04, 0x67, 0x42, 0xc0, 0x1f}, true},
      {"aggregate of other units", {0x78, 0x00, 0x02, 0x68, 0xce}, false},
      {"IDR fragment", {0x7c, 0x85, 0x88}, false},
      {"slice", {0x41, 0x9a}, false},
      {"truncated aggregate", {0x78, 0x00}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startsKeyFrame(c.payload), c.key);
  }
}

}  // namespace
}  // namespace qel::webrtc

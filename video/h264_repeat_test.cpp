#include "video/h264_repeat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/h264_decode.h"
#include "video/h264_encoder.h"

namespace qel {
namespace {

using Bytes = std::vector<uint8_t>;

// An encoder over a screen-like picture whose box moves on each change.
struct Source {
  static constexpr int kW = 320, kH = 240;
  std::unique_ptr<H264Encoder> enc;
  I420 pic{kW, kH};
  int64_t ms = 0;
  int step = 0;

  Source() {
    auto made = H264Encoder::Create({kW, kH, 2'000'000, 30});
    if (made) enc = std::move(*made);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        pic.y()[y * kW + x] = static_cast<uint8_t>(16 + (x / 4 + y / 8) % 7 * 30);
    std::fill(pic.buf.begin() + kW * kH, pic.buf.end(), 128);
    enc->ForceKeyFrame();
  }
  Bytes encode(bool change) {
    if (change) {
      ++step;
      for (int y = 40; y < 90; ++y)
        for (int x = 10 * step % 200; x < 10 * step % 200 + 60; ++x) pic.y()[y * kW + x] ^= 0x5a;
    }
    auto out = enc->Encode(pic, ms += 33);
    return out ? Bytes(out->begin(), out->end()) : Bytes();
  }
};

// The nal_ref_idc of each slice.
std::vector<int> sliceRefIdc(const Bytes& au) {
  std::vector<int> out;
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const int t = au[i + 3] & 0x1f;
      if (t == 1 || t == 5) out.push_back(au[i + 3] >> 5 & 3);
      i += 3;
    }
  return out;
}

// frame_num and pic_order_cnt_lsb of the first slice of `au`, with the
// field sizes of the baseline SPS in `idr` (picture order type 0).
struct Numbers {
  uint32_t frame = 0, poc = 0;
  bool operator==(const Numbers&) const = default;
};
class Numbering {
 public:
  explicit Numbering(const Bytes& idr) {
    Reader r(nal(idr, 7));
    r.bits(24);  // profile 66: no high-profile fields
    r.ue();
    frameBits_ = static_cast<int>(r.ue()) + 4;
    EXPECT_EQ(r.ue(), 0u) << "picture order type";
    pocBits_ = static_cast<int>(r.ue()) + 4;
  }
  Numbers of(const Bytes& au) const {
    const int type = nal(au, 5).empty() ? 1 : 5;
    Reader r(nal(au, type));
    r.ue();
    r.ue();
    r.ue();
    Numbers n;
    n.frame = r.bits(frameBits_);
    if (type == 5) r.ue();
    n.poc = r.bits(pocBits_);
    return n;
  }

 private:
  // The first NAL unit of a type, after its header (the fields read here
  // hold no emulation-prevention bytes).
  static Bytes nal(const Bytes& au, int type) {
    for (size_t i = 0; i + 3 < au.size(); ++i)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == type)
        return Bytes(au.begin() + static_cast<long>(i) + 4, au.end());
    return {};
  }
  struct Reader {
    Bytes d;
    size_t pos = 0;
    explicit Reader(Bytes b) : d(std::move(b)) {}
    uint32_t bit() {
      const uint32_t b = pos / 8 < d.size() ? (d[pos / 8] >> (7 - pos % 8)) & 1u : 0;
      ++pos;
      return b;
    }
    uint32_t bits(int n) {
      uint32_t v = 0;
      while (n--) v = v << 1 | bit();
      return v;
    }
    uint32_t ue() {
      int z = 0;
      while (!bit() && z < 31) ++z;
      return (1u << z) - 1 + bits(z);
    }
  };
  int frameBits_ = 0, pocBits_ = 0;
};

// One decoder sees every picture, the other only the encoder's: repeats
// must show the picture before exactly, and must not disturb how the
// encoder's later pictures decode.
TEST(PictureRepeater, RepeatsCopyTheLastPictureAndLeaveTheEncodersStreamIntact) {
  Source src;
  ASSERT_TRUE(src.enc);
  PictureRepeater rep;
  test::H264Decoder all, encoderOnly;
  std::optional<Numbering> numbering;
  Numbers lastEncoded, lastRepeat;
  // E: a changed picture, S: the same picture encoded again, R: a repeat.
  const std::string script = "ERERRRESRRERERRRRE";
  for (size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + script[i]);
    if (script[i] == 'R') {
      const std::vector<uint8_t> before = all.picture();
      auto r = rep.Repeat();
      ASSERT_TRUE(r.has_value());
      const Bytes au(r->begin(), r->end());
      EXPECT_EQ(sliceRefIdc(au), std::vector<int>{0});
      EXPECT_LT(au.size(), 32u);
      // The number the next reference picture takes, and an order count
      // between the last one's and the next one's.
      lastRepeat = numbering->of(au);
      EXPECT_EQ(lastRepeat.frame, lastEncoded.frame + 1);
      EXPECT_EQ(lastRepeat.poc, lastEncoded.poc + 1);
      ASSERT_TRUE(all.Decode(au).has_value());
      EXPECT_EQ(all.picture(), before);
      continue;
    }
    const Bytes au = src.encode(script[i] == 'E');
    ASSERT_FALSE(au.empty());
    if (!numbering) numbering.emplace(au);
    const Numbers n = numbering->of(au);
    if (i > 0 && script[i - 1] == 'R') {
      EXPECT_EQ(n.frame, lastRepeat.frame);
      EXPECT_GT(n.poc, lastRepeat.poc);
    }
    lastEncoded = n;
    rep.Encoded(au);
    ASSERT_TRUE(all.Decode(au).has_value());
    ASSERT_TRUE(encoderOnly.Decode(au).has_value());
    EXPECT_EQ(all.picture(), encoderOnly.picture());
  }
}

// Streams a skipped picture cannot follow: the caller encodes instead.
TEST(PictureRepeater, NoRepeatWhereTheStreamDoesNotAllowOne) {
  Source src;
  ASSERT_TRUE(src.enc);
  const Bytes idr = src.encode(false);
  const Bytes p = src.encode(true);
  auto edited = [](Bytes au, int nalType, auto edit) {
    for (size_t i = 0; i + 4 < au.size(); ++i)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == nalType)
        edit(au[i + 3], au[i + 4]);
    return au;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> stream;
    bool repeat;
  };
  const Case cases[] = {
      {"nothing seen", {}, false},
      {"an IDR picture", {idr}, true},
      {"a P picture after it", {idr, p}, true},
      {"a P picture without the parameter sets", {p}, false},
      {"the encoder skipped the last picture", {idr, p, {}}, false},
      {"a picture after the skipped one", {idr, {}, p}, true},
      {"arithmetic coding",
       {edited(idr, 8, [](uint8_t&, uint8_t& b) { b |= 0x20; })},  // entropy_coding_mode_flag
       false},
      {"the encoder's own non-reference picture",
       {idr, edited(p, 1, [](uint8_t& h, uint8_t&) { h &= 0x9f; })},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureRepeater rep;
    for (const Bytes& au : c.stream) rep.Encoded(au);
    EXPECT_EQ(rep.Repeat().has_value(), c.repeat);
  }
}

}  // namespace
}  // namespace qel

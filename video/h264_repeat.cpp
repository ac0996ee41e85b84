#include "video/h264_repeat.h"

#include <algorithm>
#include <iterator>

namespace qel {
namespace {

// The payload of one NAL unit with its emulation-prevention bytes removed,
// into `out` (reused, so that the steady state allocates nothing).
void unescape(std::span<const uint8_t> nal, std::vector<uint8_t>& out) {
  out.clear();
  int zeros = 0;
  for (uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
}

// A slice header of ours takes a few bytes; one with long lists of
// reference changes may not fit, and then reads as truncated (no repeat).
constexpr size_t kSliceHeaderBytes = 96;

// Reads bits most significant first; reading past the end sets `bad` and
// gives zeros, so a truncated header is noticed once, at the end.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> d) : d_(d) {}
  uint32_t bit() {
    if (pos_ >= d_.size() * 8) {
      bad = true;
      return 0;
    }
    const uint32_t b = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // Exp-Golomb, unsigned; values beyond 32 bits are refused.
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && !bad)
      if (++zeros > 31) {
        bad = true;
        return 0;
      }
    return (1u << zeros) - 1 + bits(zeros);
  }
  int32_t se() {
    const uint32_t k = ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool bad = false;

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// Writes bits most significant first into one NAL unit, inserting the
// emulation-prevention bytes as it goes.
class NalWriter {
 public:
  explicit NalWriter(std::vector<uint8_t>& out) : out_(out) {}
  void bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      cur_ = static_cast<uint8_t>((cur_ << 1) | ((v >> i) & 1u));
      if (++used_ == 8) flush();
    }
  }
  void ue(uint32_t v) {
    const uint64_t k = static_cast<uint64_t>(v) + 1;
    const int len = 63 - __builtin_clzll(k);
    bits(0, len);
    bits(static_cast<uint32_t>(k), len + 1);
  }
  // The stop bit and the zeros up to the byte's end.
  void trailing() {
    bits(1, 1);
    while (used_) bits(0, 1);
  }

 private:
  void flush() {
    if (zeros_ >= 2 && cur_ <= 3) {
      out_.push_back(3);
      zeros_ = 0;
    }
    out_.push_back(cur_);
    zeros_ = cur_ == 0 ? zeros_ + 1 : 0;
    cur_ = 0;
    used_ = 0;
  }
  std::vector<uint8_t>& out_;
  uint8_t cur_ = 0;
  int used_ = 0;
  int zeros_ = 0;
};

// Calls f(nal) for every NAL unit of an Annex B byte stream.
template <typename F>
void forEachNal(std::span<const uint8_t> s, F f) {
  size_t i = 0;
  auto startCode = [&](size_t at) {
    return at + 3 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1;
  };
  while (i < s.size() && !startCode(i)) ++i;
  while (i < s.size()) {
    const size_t begin = i + 3;
    size_t end = begin;
    while (end < s.size() && !startCode(end)) ++end;
    size_t last = end;
    // The zero of a four-byte start code belongs to the next one.
    while (last > begin && s[last - 1] == 0 && end < s.size()) --last;
    if (last > begin) f(s.subspan(begin, last - begin));
    i = end;
  }
}

}  // namespace

void PictureRepeater::sps(std::span<const uint8_t> rbsp) {
  BitReader r(rbsp);
  const uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  const uint32_t id = r.ue();
  Sps s;
  bool usable = true;
  // The profiles whose parameter sets carry the chroma format and bit depths.
  constexpr uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
    const uint32_t chroma = r.ue();
    if (chroma == 3) r.bit();  // separate colour planes
    usable = chroma == 1;
    r.ue();                       // luma bit depth
    r.ue();                       // chroma bit depth
    r.bit();                      // lossless bypass
    if (r.bit()) usable = false;  // scaling matrices: not read here
  }
  s.log2MaxFrameNum = static_cast<int>(r.ue()) + 4;
  s.pocType = static_cast<int>(r.ue());
  if (s.pocType == 0) s.log2MaxPocLsb = static_cast<int>(r.ue()) + 4;
  if (s.pocType != 0 && s.pocType != 2) usable = false;
  r.ue();                       // reference frames
  if (r.bit()) usable = false;  // gaps in frame numbers: never by our encoder
  const uint32_t wMbs = r.ue() + 1, hMbs = r.ue() + 1;
  if (!r.bit()) usable = false;  // field coding
  s.mbs = static_cast<int>(wMbs * hMbs);
  if (id >= sps_.size()) return;
  if (r.bad || !usable || s.log2MaxFrameNum > 16 || s.log2MaxPocLsb > 16 ||
      wMbs * hMbs > (1u << 20))
    sps_[id].reset();
  else
    sps_[id] = s;
}

void PictureRepeater::pps(std::span<const uint8_t> rbsp) {
  BitReader r(rbsp);
  const uint32_t id = r.ue();
  Pps p;
  p.sps = static_cast<int>(r.ue());
  const bool cabac = r.bit();
  p.bottomFieldPoc = r.bit();
  const uint32_t groups = r.ue() + 1;
  bool usable = !cabac && groups == 1;
  if (usable) {
    r.ue();                              // l0 default references
    r.ue();                              // l1
    if (r.bit()) usable = false;         // weighted prediction
    if (r.bits(2) == 1) usable = false;  // explicit weighted bi-prediction
    r.se();                              // qp
    r.se();                              // qs
    r.se();                              // chroma qp offset
    p.deblockingControl = r.bit();
    r.bit();  // constrained intra prediction
    p.redundantPicCnt = r.bit();
  }
  p.usable = usable && !r.bad && static_cast<size_t>(p.sps) < sps_.size();
  if (id < pps_.size()) pps_[id] = p;
}

void PictureRepeater::slice(std::span<const uint8_t> rbsp, int refIdc, bool idr) {
  BitReader r(rbsp);
  if (r.ue() != 0) return;  // not the first slice: the first one told all
  ready_ = false;
  const uint32_t type = r.ue() % 5;
  const uint32_t ppsId = r.ue();
  if (ppsId >= pps_.size() || !pps_[ppsId] || !pps_[ppsId]->usable) return;
  const Pps& p = *pps_[ppsId];
  if (!sps_[p.sps]) return;
  const Sps& s = *sps_[p.sps];
  const uint32_t frameNum = r.bits(s.log2MaxFrameNum);
  if (idr) r.ue();  // idr_pic_id
  uint32_t pocLsb = 0;
  if (s.pocType == 0) {
    pocLsb = r.bits(s.log2MaxPocLsb);
    if (p.bottomFieldPoc) r.se();
  }
  if (p.redundantPicCnt && r.ue() != 0) return;  // a redundant copy
  // The viewer now shows a non-reference picture, which no P picture of
  // ours can copy.
  if (refIdc == 0) return;
  if (type == 0 || type == 3) {  // P, SP
    if (r.bit()) r.ue();         // references in use
  } else if (type == 1) {        // B
    r.bit();                     // direct prediction
    if (r.bit()) {
      r.ue();
      r.ue();
    }
  }
  // Reference list changes.
  for (int list = 0; list < (type == 1 ? 2 : type == 2 || type == 4 ? 0 : 1); ++list) {
    if (!r.bit()) continue;
    for (int n = 0; n < 64; ++n) {
      const uint32_t op = r.ue();
      if (op == 3 || r.bad) break;
      r.ue();
    }
  }
  // Marking: a picture that becomes long-term, or one that resets the
  // numbering, is not the most recent short-term picture a skip copies.
  if (idr) {
    r.bit();              // no output of prior pictures
    if (r.bit()) return;  // long-term
  } else if (r.bit()) {
    for (int n = 0; n < 64; ++n) {
      const uint32_t op = r.ue();
      if (op == 0 || r.bad) break;
      if (op == 5 || op == 6) return;
      if (op == 1 || op == 2 || op == 4) r.ue();
      if (op == 3) {
        r.ue();
        r.ue();
      }
    }
  }
  if (r.bad) return;
  ready_ = true;
  ppsId_ = static_cast<int>(ppsId);
  frameNum_ = frameNum;
  pocLsb_ = pocLsb;
  repeats_ = 0;
}

void PictureRepeater::Encoded(std::span<const uint8_t> au) {
  if (au.empty()) ready_ = false;
  forEachNal(au, [this](std::span<const uint8_t> nal) {
    const int type = nal[0] & 0x1f;
    const int refIdc = (nal[0] >> 5) & 3;
    if (type != 1 && type != 5 && type != 7 && type != 8) return;
    const bool isSlice = type == 1 || type == 5;
    std::span<const uint8_t> payload = nal.subspan(1);
    if (isSlice) payload = payload.first(std::min(payload.size(), kSliceHeaderBytes));
    unescape(payload, rbsp_);
    if (type == 7) sps(rbsp_);
    if (type == 8) pps(rbsp_);
    if (isSlice) slice(rbsp_, refIdc, type == 5);
  });
}

std::optional<std::span<const uint8_t>> PictureRepeater::Repeat() {
  if (!ready_) return std::nullopt;
  const std::optional<Pps>& pp = pps_[ppsId_];
  if (!pp || !pp->usable) return std::nullopt;
  const Pps& p = *pp;
  const std::optional<Sps>& sp = sps_[p.sps];
  if (!sp) return std::nullopt;
  const Sps& s = *sp;
  // Two non-reference frames in a row would share one picture order count.
  if (s.pocType == 2 && repeats_ > 0) return std::nullopt;

  out_.assign({0, 0, 0, 1, 0x01});  // nal_ref_idc 0, a non-IDR slice
  NalWriter w(out_);
  w.ue(0);  // first macroblock
  w.ue(5);  // P, and so are all slices of the picture
  w.ue(static_cast<uint32_t>(ppsId_));
  // The number a reference picture after the last one would have; a
  // non-reference picture takes it without using it up.
  w.bits((frameNum_ + 1) & ((1u << s.log2MaxFrameNum) - 1), s.log2MaxFrameNum);
  if (s.pocType == 0) {
    // Just after the last reference picture: the encoder's next one counts
    // on from that one, two ahead, so the order of output stays the order
    // of decoding.
    w.bits((pocLsb_ + 1) & ((1u << s.log2MaxPocLsb) - 1), s.log2MaxPocLsb);
    if (p.bottomFieldPoc) w.ue(0);  // se(0)
  }
  if (p.redundantPicCnt) w.ue(0);
  w.bits(0, 1);  // the default number of references
  w.bits(0, 1);  // no reference list changes
  // No marking: not a reference picture.
  w.ue(0);                             // slice_qp_delta se(0)
  if (p.deblockingControl) w.ue(1);    // no deblocking: there are no edges
  w.ue(static_cast<uint32_t>(s.mbs));  // every macroblock skipped
  w.trailing();
  ++repeats_;
  return std::span<const uint8_t>(out_);
}

}  // namespace qel

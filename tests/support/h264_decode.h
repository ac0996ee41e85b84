#pragma once

// Reading the pipeline's H.264 samples back in tests: NAL unit types and
// OpenH264's own decoder for the picture size and its pixels.

#include <wels/codec_api.h>

#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qel::test {

// nal_unit_type of every NAL unit in an Annex B byte stream.
inline std::vector<int> nalTypes(std::span<const uint8_t> s) {
  std::vector<int> out;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      out.push_back(s[i + 3] & 0x1f);
      i += 3;
    }
  }
  return out;
}

// An IDR picture carries a slice of type 5.
inline bool isIdr(std::span<const uint8_t> s) {
  for (int t : nalTypes(s))
    if (t == 5) return true;
  return false;
}

class H264Decoder {
 public:
  H264Decoder() {
    if (WelsCreateDecoder(&dec_) != 0) {
      dec_ = nullptr;
      return;
    }
    SDecodingParam p;
    std::memset(&p, 0, sizeof p);
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (dec_->Initialize(&p) != 0) {
      WelsDestroyDecoder(dec_);
      dec_ = nullptr;
    }
  }
  ~H264Decoder() {
    if (dec_) {
      dec_->Uninitialize();
      WelsDestroyDecoder(dec_);
    }
  }
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; the picture's width and height when it gave
  // one, nothing on an error or when no picture came out.
  std::optional<std::pair<int, int>> Decode(std::span<const uint8_t> au) {
    if (!dec_) return std::nullopt;
    unsigned char* planes[3] = {};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    DECODING_STATE st =
        dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    if (st != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
    const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
    picture_.clear();
    for (int p = 0; p < 3; ++p) {
      const int w = p ? b.iWidth / 2 : b.iWidth, h = p ? b.iHeight / 2 : b.iHeight;
      const int stride = b.iStride[p ? 1 : 0];
      for (int y = 0; y < h; ++y)
        picture_.insert(picture_.end(), planes[p] + y * stride, planes[p] + y * stride + w);
    }
    return std::make_pair(b.iWidth, b.iHeight);
  }
  // The last picture decoded: Y, Cb and Cr, row after row without padding.
  const std::vector<uint8_t>& picture() const { return picture_; }

 private:
  ISVCDecoder* dec_ = nullptr;
  std::vector<uint8_t> picture_;
};

}  // namespace qel::test

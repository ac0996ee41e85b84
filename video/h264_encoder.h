#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "shell/error.h"
#include "video/yuv.h"

class ISVCEncoder;

namespace qel {

// OpenH264 configured for real-time screen content: one spatial layer at the
// picture size, bit-rate rate control without frame skipping, one slice a
// picture, no periodic IDR pictures (key frames only when forced). Used by
// one thread at a time (the video pipeline's task).
class H264Encoder {
 public:
  struct Config {
    int width = 0;    // even
    int height = 0;   // even
    int bitrate = 0;  // bits per second
    int fps = 30;
  };

  static Result<std::unique_ptr<H264Encoder>> Create(const Config& c);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // The next encoded picture is an IDR picture.
  void ForceKeyFrame();

  // Target and maximum rate from the next picture on, bits per second. The
  // stream's and the spatial layer's rate are both set: the encoder's rate
  // control follows the layer's.
  Result<void> SetBitrate(int bps);

  // Encodes one picture of the configured size. The result is every NAL unit
  // of every layer with its start code (an Annex B access unit), empty when
  // the encoder skipped the picture; it borrows a buffer reused by the next
  // call. `timestampMs` grows with real time (rate control uses it).
  Result<std::span<const uint8_t>> Encode(const I420& pic, int64_t timestampMs);

 private:
  explicit H264Encoder(ISVCEncoder* enc, const Config& c) : enc_(enc), cfg_(c) {}

  ISVCEncoder* enc_;
  Config cfg_;
  std::vector<uint8_t> out_;
};

}  // namespace qel

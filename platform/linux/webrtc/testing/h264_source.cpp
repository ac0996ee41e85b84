/*
 * Draws a moving test picture and encodes it with OpenH264. Create() sets up the encoder and one
 * I420 buffer, which each Next() redraws, encodes and returns as one byte string. The frame
 * counter drives both the pattern and the timestamp.
 */
#include "platform/linux/webrtc/testing/h264_source.h"

#include <wels/codec_api.h>

#include <cstring>

namespace qel::test {

Result<std::unique_ptr<H264Source>> H264Source::Create(int width, int height) {
  std::unique_ptr<H264Source> s(new H264Source());
  if (WelsCreateSVCEncoder(&s->enc_) != 0 || !s->enc_) return fail("no OpenH264 encoder");
  SEncParamBase p{};
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = 1'000'000;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = 30;
  if (s->enc_->Initialize(&p) != 0) return fail("OpenH264 refused its settings");
  s->w_ = width;
  s->h_ = height;
  // I420 takes one and a half bytes per pixel: 160 by 128 needs 20480 for luma and 10240 for
  // chroma.
  s->yuv_.resize(static_cast<size_t>(width) * height * 3 / 2);
  return s;
}

H264Source::~H264Source() {
  if (enc_) {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
}

Result<std::vector<uint8_t>> H264Source::Next(bool keyFrame) {
  // A moving diagonal pattern: every picture differs from the last.
  uint8_t* y = yuv_.data();
  // Each picture adds 7 to every pixel, modulo 256, so the top left one goes 0, 7, 14.
  for (int r = 0; r < h_; ++r)
    for (int c = 0; c < w_; ++c) y[r * w_ + c] = static_cast<uint8_t>((r + c + frame_ * 7) & 0xff);
  // 128 is neutral chroma, which leaves the picture grey.
  std::memset(y + w_ * h_, 128, static_cast<size_t>(w_) * h_ / 2);

  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w_;
  pic.iPicHeight = h_;
  pic.iStride[0] = w_;
  // The chroma planes have half the width and height. At 160 by 128, the second plane starts at
  // byte 20480 and the third at 25600.
  pic.iStride[1] = pic.iStride[2] = w_ / 2;
  pic.pData[0] = y;
  pic.pData[1] = y + w_ * h_;
  pic.pData[2] = pic.pData[1] + w_ * h_ / 4;
  pic.uiTimeStamp = frame_ * 33;
  ++frame_;
  if (keyFrame) enc_->ForceIntraFrame(true);
  SFrameBSInfo info{};
  if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return fail("encoding failed");
  std::vector<uint8_t> out;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    int size = 0;
    // A layer's NAL units lie back to back in pBsBuf, so their summed lengths give the bytes to
    // copy.
    for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return out;
}

bool isIDR(const std::vector<uint8_t>& au) {
  // Looks for the start code 0, 0, 1 and takes the low five bits of the next byte as the NAL type:
  // 0x65 gives 5, an IDR slice.
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
  return false;
}

}  // namespace qel::test

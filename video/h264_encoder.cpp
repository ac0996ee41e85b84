#include "video/h264_encoder.h"

#include <wels/codec_api.h>

#include <cstring>
#include <string>

namespace qel {

Result<std::unique_ptr<H264Encoder>> H264Encoder::Create(const Config& c) {
  // OpenH264 refuses these sizes too; checking first keeps its behaviour
  // with a zero-sized picture out of the question.
  if (c.width < 2 || c.height < 2 || c.width % 2 || c.height % 2)
    return fail("kodlayıcı: resim boyutu geçersiz " + std::to_string(c.width) + "x" +
                std::to_string(c.height));
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return fail("kodlayıcı oluşturulamadı");

  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  enc->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = c.width;
  p.iPicHeight = c.height;
  p.iTargetBitrate = c.bitrate;
  p.iMaxBitrate = c.bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(c.fps);
  // The encoder's own skipping follows its model of a buffer: after a key
  // frame it skips pictures for as long as the key frame took at the rate
  // (a second and more on a slow link), whatever the link carried
  // meanwhile. The pipeline skips instead while its pictures queue up.
  p.bEnableFrameSkip = false;
  p.uiMaxNalSize = 0;
  p.uiIntraPeriod = 0;
  p.iMultipleThreadIdc = 0;
  // Screen content's rate control otherwise keeps the quantiser in a narrow
  // band (up to 35): a busy screen on a slow link then cannot be made small
  // enough, and the encoder skips pictures for seconds and sends one huge
  // one instead (1080p at 1 Mbit/s: 1 picture in 2 s, 450 kB). With the
  // whole range it lowers the quality and keeps the frame rate. Only both
  // bounds together replace the band.
  p.iMinQp = 26;
  p.iMaxQp = 51;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = c.width;
  l.iVideoHeight = c.height;
  l.fFrameRate = static_cast<float>(c.fps);
  l.iSpatialBitrate = c.bitrate;
  l.iMaxSpatialBitrate = c.bitrate;
  // One slice a picture. Chromium takes any slice of a key frame whose
  // earlier packets it lacks for the start of the whole key frame (the
  // payloader even sends the parameter sets again before each slice): it
  // shows the part before it wrong until the next key frame and asks for
  // none. With one slice, the packets after a gap begin nothing, and the
  // viewer waits for them to be sent again. Several slices only let the
  // encoder use threads: on one thread they cost the same.
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = 1;

  int quiet = WELS_LOG_ERROR;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  int rc = enc->InitializeExt(&p);
  if (rc != 0) {
    WelsDestroySVCEncoder(enc);
    return fail("kodlayıcı ayarlanamadı (" + std::to_string(c.width) + "x" +
                std::to_string(c.height) + ", kod " + std::to_string(rc) + ")");
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return std::unique_ptr<H264Encoder>(new H264Encoder(enc, c));
}

H264Encoder::~H264Encoder() {
  enc_->Uninitialize();
  WelsDestroySVCEncoder(enc_);
}

void H264Encoder::ForceKeyFrame() {
  enc_->ForceIntraFrame(true);
}

Result<void> H264Encoder::SetBitrate(int bps) {
  if (bps == cfg_.bitrate) return ok();
  // The maximum never falls below the target: down, the target first; up,
  // the maximum first.
  const bool down = bps < cfg_.bitrate;
  const ENCODER_OPTION order[2] = {down ? ENCODER_OPTION_BITRATE : ENCODER_OPTION_MAX_BITRATE,
                                   down ? ENCODER_OPTION_MAX_BITRATE : ENCODER_OPTION_BITRATE};
  for (ENCODER_OPTION opt : order) {
    for (LAYER_NUM layer : {SPATIAL_LAYER_ALL, SPATIAL_LAYER_0}) {
      SBitrateInfo info{layer, bps};
      if (enc_->SetOption(opt, &info) != cmResultSuccess)
        return fail("kodlayıcı: bit hızı ayarlanamadı (" + std::to_string(bps) + ")");
    }
  }
  cfg_.bitrate = bps;
  return ok();
}

Result<std::span<const uint8_t>> H264Encoder::Encode(const I420& pic, int64_t timestampMs) {
  // The encoder was set up for one fixed size; a new size needs a new encoder.
  if (pic.width != cfg_.width || pic.height != cfg_.height)
    return fail("kodlayıcı: resim boyutu değişti");
  SSourcePicture src;
  std::memset(&src, 0, sizeof src);
  src.iColorFormat = videoFormatI420;
  src.iPicWidth = pic.width;
  src.iPicHeight = pic.height;
  src.iStride[0] = pic.strideY();
  src.iStride[1] = pic.strideC();
  src.iStride[2] = pic.strideC();
  // OpenH264 takes non-const plane pointers but only reads the source.
  src.pData[0] = const_cast<uint8_t*>(pic.y());
  src.pData[1] = const_cast<uint8_t*>(pic.u());
  src.pData[2] = const_cast<uint8_t*>(pic.v());
  src.uiTimeStamp = timestampMs;

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  int rc = enc_->EncodeFrame(&src, &info);
  if (rc != cmResultSuccess) return fail("kodlama hatası (kod " + std::to_string(rc) + ")");

  // Clearing keeps the capacity, so later pictures can reuse the buffer; it also ends the validity
  // of the span returned before.
  out_.clear();
  if (info.eFrameType == videoFrameTypeSkip) return std::span<const uint8_t>();
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    size_t size = 0;
    // A layer's NAL units lie back to back in pBsBuf, so lengths of 30 and 500 make one copy of
    // 530 bytes.
    for (int n = 0; n < layer.iNalCount; ++n)
      size += static_cast<size_t>(layer.pNalLengthInByte[n]);
    out_.insert(out_.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  return std::span<const uint8_t>(out_);
}

}  // namespace qel

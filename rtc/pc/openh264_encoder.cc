// H.264 software encoder on libopenh264: constrained baseline, one spatial
// layer, bitrate rate control, Annex-B output (start codes included).
//
// Frame skipping is ours, not the library's: the library skips a frame
// whenever its own short buffer runs over, which at high rates (1080p at 60
// fps) happens every few frames while the encoder is idle, and its rate
// control repays such overshoots on the next frames anyway. Here a frame is
// skipped only while the encoder is more than a second's worth of bits over
// its rate (a steep cut of the target, a scene it cannot code at the rate).

#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "rtc/pc/software_encoder.h"

namespace rtc {
namespace {

class OpenH264Encoder : public SoftwareEncoder {
 public:
  ~OpenH264Encoder() override { Release(); }

  int32_t InitEncode(const VideoCodec* codec, const Settings& settings) override {
    if (int32_t r = AcceptSettings(codec, kVideoCodecH264); r != WEBRTC_VIDEO_CODEC_OK)
      return r;
    Release();
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_)
      return WEBRTC_VIDEO_CODEC_ERROR;
    uint32_t target_bps = std::max(codec->startBitrate, codec->minBitrate) * 1000;
    if (target_bps == 0)
      target_bps = 300000;
    const float framerate = static_cast<float>(codec->maxFramerate);

    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    p.iUsageType = codec->mode == VideoCodecMode::kScreensharing ? SCREEN_CONTENT_REAL_TIME
                                                                 : CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = codec->width;
    p.iPicHeight = codec->height;
    p.iTargetBitrate = static_cast<int>(target_bps);
    p.iMaxBitrate =
        codec->maxBitrate > 0 ? static_cast<int>(codec->maxBitrate * 1000) : UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = framerate;
    p.bEnableFrameSkip = false;
    skip_over_rate_ = codec->H264().frameDroppingOn;
    over_bits_ = 0;
    budget_bps_ = target_bps;
    budget_fps_ = framerate;
    p.uiIntraPeriod = static_cast<unsigned int>(std::max(0, codec->H264().keyFrameInterval));
    p.uiMaxNalSize = 0;
    // The library's threads each take a slice of their own.
    const int threads = TakeThreads(settings);
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = true;
    p.bEnableLongTermReference = false;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iEntropyCodingModeFlag = 0;  // CAVLC: baseline
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = codec->width;
    layer.iVideoHeight = codec->height;
    layer.fFrameRate = framerate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    if (threads > 1) {
      layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      layer.sSliceArgument.uiSliceNum = static_cast<unsigned int>(threads);
    } else {
      layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    if (encoder_->InitializeExt(&p) != 0) {
      Release();
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    image_.Allocate(static_cast<size_t>(codec->width) * codec->height * 3 / 2);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
    }
    GiveThreads();
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* types) override {
    if (int32_t r = RestartIfStruggling(); r != WEBRTC_VIDEO_CODEC_OK)
      return r;
    const I420Buffer* input = nullptr;
    bool key = false;
    if (int32_t r = PrepareInput(frame, types, &input, &key); r != WEBRTC_VIDEO_CODEC_OK)
      return r;
    if (skip_over_rate_ && !key && over_bits_ > budget_bps_ * kRepaySeconds) {
      over_bits_ = std::max(0.0, over_bits_ - FrameBudgetBits());
      callback_->OnDroppedFrame(EncodedImageCallback::DropReason::kDroppedByEncoder);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    if (key)
      encoder_->ForceIntraFrame(true);

    SSourcePicture pic;
    memset(&pic, 0, sizeof(pic));
    pic.iPicWidth = input->width();
    pic.iPicHeight = input->height();
    pic.iColorFormat = videoFormatI420;
    pic.uiTimeStamp = frame.render_time_ms();
    pic.iStride[0] = input->StrideY();
    pic.iStride[1] = input->StrideU();
    pic.iStride[2] = input->StrideV();
    pic.pData[0] = const_cast<uint8_t*>(input->DataY());
    pic.pData[1] = const_cast<uint8_t*>(input->DataU());
    pic.pData[2] = const_cast<uint8_t*>(input->DataV());

    SFrameBSInfo info;
    memset(&info, 0, sizeof(info));
    const auto started = std::chrono::steady_clock::now();
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess)
      return WEBRTC_VIDEO_CODEC_ERROR;
    NoteEncodeTime(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count());
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
      callback_->OnDroppedFrame(EncodedImageCallback::DropReason::kDroppedByEncoder);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    image_.set_size(0);
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t bytes = 0;
      for (int n = 0; n < layer.iNalCount; ++n)
        bytes += static_cast<size_t>(layer.pNalLengthInByte[n]);
      image_.Append(layer.pBsBuf, bytes);
    }
    if (image_.size() == 0)
      return WEBRTC_VIDEO_CODEC_OK;
    over_bits_ = std::max(0.0, over_bits_ + 8.0 * image_.size() - FrameBudgetBits());
    image_.qp_ = -1;
    Deliver(frame, info.eFrameType == videoFrameTypeIDR, kVideoCodecH264);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& parameters) override {
    if (!AcceptRates(parameters))
      return;
    SBitrateInfo rate;
    memset(&rate, 0, sizeof(rate));
    rate.iLayer = SPATIAL_LAYER_ALL;
    rate.iBitrate = static_cast<int>(parameters.bitrate.get_sum_bps());
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &rate);
    float framerate = static_cast<float>(parameters.framerate_fps);
    encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &framerate);
    budget_bps_ = static_cast<double>(rate.iBitrate);
    budget_fps_ = framerate;
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "OpenH264";
    info.is_hardware_accelerated = false;
    info.has_internal_source = false;
    info.supports_simulcast = true;
    info.scaling_settings = ScalingSettings(24, 37);
    return info;
  }

 private:
  // The bits one frame may take at the current rate.
  double FrameBudgetBits() const { return budget_bps_ / std::max(1.0, budget_fps_); }
  static constexpr double kRepaySeconds = 1.0;

  ISVCEncoder* encoder_ = nullptr;
  bool skip_over_rate_ = false;
  double over_bits_ = 0;  // sent beyond the rate, not yet repaid
  double budget_bps_ = 0;
  double budget_fps_ = 30;
  bool initialized() const override { return encoder_ != nullptr; }
};

}  // namespace

bool H264EncoderIsSupported() {
  return true;  // libopenh264 is linked in
}

std::unique_ptr<VideoEncoder> CreateOpenH264Encoder() {
  return std::make_unique<OpenH264Encoder>();
}

}  // namespace rtc

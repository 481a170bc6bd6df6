// VP8 software encoder on libvpx: realtime, constant bitrate, no lag, error
// resilient, one stream.

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "rtc/pc/software_encoder.h"

namespace rtc {
namespace {

class Vp8Encoder : public SoftwareEncoder {
 public:
  ~Vp8Encoder() override { Release(); }

  int32_t InitEncode(const VideoCodec* codec, const Settings& settings) override {
    if (int32_t r = AcceptSettings(codec, kVideoCodecVP8); r != WEBRTC_VIDEO_CODEC_OK)
      return r;
    Release();
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg_, 0) != VPX_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    cfg_.g_w = codec->width;
    cfg_.g_h = codec->height;
    cfg_.g_timebase.num = 1;
    cfg_.g_timebase.den = 90000;
    cfg_.g_lag_in_frames = 0;
    cfg_.g_threads = static_cast<unsigned int>(TakeThreads(settings));
    cfg_.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg_.rc_end_usage = VPX_CBR;
    cfg_.rc_target_bitrate = std::max(codec->startBitrate, std::max(codec->minBitrate, 30u));
    cfg_.rc_min_quantizer = codec->mode == VideoCodecMode::kScreensharing ? 12 : 2;
    cfg_.rc_max_quantizer = codec->qpMax > 0 && codec->qpMax <= 63 ? codec->qpMax : 56;
    cfg_.rc_undershoot_pct = 100;
    cfg_.rc_overshoot_pct = 15;
    cfg_.rc_buf_initial_sz = 500;
    cfg_.rc_buf_optimal_sz = 600;
    cfg_.rc_buf_sz = 1000;
    cfg_.rc_dropframe_thresh = codec->VP8().frameDroppingOn ? 30 : 0;
    cfg_.rc_resize_allowed = codec->VP8().automaticResizeOn ? 1 : 0;
    cfg_.kf_mode = VPX_KF_AUTO;
    cfg_.kf_max_dist = codec->VP8().keyFrameInterval > 0 ? codec->VP8().keyFrameInterval : 3000;
    if (vpx_codec_enc_init(&ctx_, vpx_codec_vp8_cx(), &cfg_, 0) != VPX_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    inited_ = true;
    vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, -6);
    vpx_codec_control(&ctx_, VP8E_SET_NOISE_SENSITIVITY, codec->VP8().denoisingOn ? 1 : 0);
    vpx_codec_control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 1);
    vpx_codec_control(&ctx_, VP8E_SET_TOKEN_PARTITIONS, VP8_ONE_TOKENPARTITION);
    vpx_codec_control(&ctx_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 450);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (inited_) {
      vpx_codec_destroy(&ctx_);
      inited_ = false;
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

    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, input->width(), input->height(), 1,
                 const_cast<uint8_t*>(input->DataY()));
    img.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(input->DataY());
    img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(input->DataU());
    img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(input->DataV());
    img.stride[VPX_PLANE_Y] = input->StrideY();
    img.stride[VPX_PLANE_U] = input->StrideU();
    img.stride[VPX_PLANE_V] = input->StrideV();
    const uint32_t duration = 90000 / std::max(1u, codec_.maxFramerate);
    const auto started = std::chrono::steady_clock::now();
    if (vpx_codec_encode(&ctx_, &img, pts_, duration, key ? VPX_EFLAG_FORCE_KF : 0,
                         VPX_DL_REALTIME) != VPX_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    NoteEncodeTime(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count());
    pts_ += duration;
    image_.set_size(0);
    bool is_key = false;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx_, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT)
        continue;
      image_.Append(static_cast<const uint8_t*>(pkt->data.frame.buf), pkt->data.frame.sz);
      is_key = is_key || (pkt->data.frame.flags & VPX_FRAME_IS_KEY);
    }
    if (image_.size() == 0) {
      callback_->OnDroppedFrame(EncodedImageCallback::DropReason::kDroppedByEncoder);
      return WEBRTC_VIDEO_CODEC_OK;
    }
    int qp = -1;
    vpx_codec_control(&ctx_, VP8E_GET_LAST_QUANTIZER_64, &qp);
    image_.qp_ = qp;
    Deliver(frame, is_key, kVideoCodecVP8);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& parameters) override {
    if (!AcceptRates(parameters))
      return;
    const uint32_t kbps = parameters.bitrate.get_sum_kbps();
    cfg_.rc_target_bitrate = std::max(kbps, 1u);
    // Each frame's duration tells libvpx its share of the target: it follows
    // the measured input rate, not the most the codec allows (a 30 fps game
    // timed as 60 fps got half its bitrate and frames skipped for it).
    codec_.maxFramerate = static_cast<uint32_t>(std::lround(parameters.framerate_fps));
    vpx_codec_enc_config_set(&ctx_, &cfg_);
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "libvpx";
    info.is_hardware_accelerated = false;
    info.has_internal_source = false;
    info.supports_simulcast = true;
    info.scaling_settings =
        codec_.VP8().automaticResizeOn ? ScalingSettings(29, 95) : ScalingSettings::kOff;
    return info;
  }

 private:
  vpx_codec_ctx_t ctx_{};
  vpx_codec_enc_cfg_t cfg_{};
  bool inited_ = false;
  int64_t pts_ = 0;

  bool initialized() const override { return inited_; }
};

}  // namespace

std::unique_ptr<VideoEncoder> CreateVp8Encoder() {
  return std::make_unique<Vp8Encoder>();
}

}  // namespace rtc

#include "common/src/encoder/nv_encoder_h264.h"

#include "common/src/encoder/encoder_health.h"
#include "common/src/encoder/hardware_clock.h"
#include "common/src/encoder/nvenc.h"
#include "common/src/logger.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace webrtc {

namespace {
// Failed encodes are ridden out for this long after the last output.
constexpr uint32_t kFailureToleranceMs = 1000;
}  // namespace

NvEncoderH264::NvEncoderH264(const rtc::SdpVideoFormat&, bool resize_allowed, int32_t input_format)
    : HardwareEncoder(resize_allowed), input_format_(input_format) {}

NvEncoderH264::~NvEncoderH264() {
  ClearStreams();
}

rtc::Location NvEncoderH264::EncodeLocation() const {
  return {"webrtc::NvEncoderH264::Encode", __FILE__, __LINE__};
}

void NvEncoderH264::MarkUnusable() {
  vesk::MarkNvEncUnusable();
}

int32_t NvEncoderH264::Release() {
  ClearStreams();
  ResetReports();
  last_output_ms_ = 0;
  failure_count_ = 0;
  return WEBRTC_VIDEO_CODEC_OK;
}

std::shared_ptr<EncoderBase> NvEncoderH264::CreateSession(const Context& settings) {
  vesk::NvEncConfig config;
  config.width = config.max_width = SessionSize(static_cast<uint32_t>(settings.width));
  config.height = config.max_height = SessionSize(static_cast<uint32_t>(settings.height));
  config.frame_rate = settings.frame_rate;
  config.bitrate = settings.target_bitrate;
  config.gop_length = static_cast<uint32_t>(std::max(settings.key_frame_interval, 0));
  config.codec = 1;
  config.input_format = input_format_;
  config.rate_control_mode = NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ;
  config.preset = NV_ENC_PRESET_LOW_LATENCY_HQ_GUID;
  auto session = std::make_shared<vesk::NvEnc>();
  if (session->Create(config))
    return session;
  Release();
  return nullptr;
}

bool NvEncoderH264::EncodeOnSession(Context& context,
                                    size_t position,
                                    const rtc::I420Buffer& input,
                                    uint32_t rtp_timestamp,
                                    StreamOutput* out) {
  auto* session = dynamic_cast<vesk::NvEnc*>(context.session.get());
  if (!session)
    return false;
  EncodeResult result(rtp_timestamp);
  packets_.clear();
  session->Encode(input, &packets_, &result);
  const uint32_t now = vesk::HwNowMs();
  if (result.size > 0) {
    last_output_ms_ = now;
    failure_count_ = 0;
    // Key or delta from the units of the output; output without a picture
    // is not delivered.
    bool key = false;
    bool picture = false;
    for (const auto& packet : packets_) {
      const vesk::H264FrameKind kind = vesk::ClassifyH264Frame(packet.data(), packet.size());
      key = key || kind == vesk::H264FrameKind::kKey;
      picture = picture || kind != vesk::H264FrameKind::kNone;
    }
    if (!picture)
      return false;
    for (const auto& packet : packets_)
      out->parts.push_back({packet.data(), packet.size()});
    out->width = result.width;
    out->height = result.height;
    out->key = key;
    return true;
  }
  if (result.status == vesk::REASON::NO_OUTPUT)
    return false;
  ++failure_count_;
  if (last_output_ms_ == 0)
    last_output_ms_ = now;
  if (now - last_output_ms_ < kFailureToleranceMs && result.status == vesk::REASON::FAILED_ENCODE)
    return false;
  LOG_MAIN << "[ENCODER] webrtc::NvEncoderH264::Encode - (" << position
           << ") check error : " << failure_count_;
  Throw(vesk::EnumToString(result.status));
}

}  // namespace webrtc

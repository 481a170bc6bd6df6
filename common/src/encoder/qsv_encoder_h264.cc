#include "common/src/encoder/qsv_encoder_h264.h"

#include "common/src/encoder/encoder_health.h"
#include "common/src/encoder/qsv_enc.h"

namespace webrtc {

QsvEncoderH264::QsvEncoderH264(const rtc::SdpVideoFormat& format, bool resize_allowed)
    : HardwareEncoder(resize_allowed) {
  const auto it = format.parameters.find("packetization-mode");
  packetization_mode_ = it != format.parameters.end() && it->second == "1" ? 1 : 0;
}

QsvEncoderH264::~QsvEncoderH264() {
  ClearStreams();
}

rtc::Location QsvEncoderH264::EncodeLocation() const {
  return {"webrtc::QsvEncoderH264::Encode", __FILE__, __LINE__};
}

void QsvEncoderH264::MarkUnusable() {
  vesk::MarkQsvEncUnusable();
}

int32_t QsvEncoderH264::Release() {
  ClearStreams();
  ResetReports();
  return WEBRTC_VIDEO_CODEC_OK;
}

std::shared_ptr<EncoderBase> QsvEncoderH264::CreateSession(const Context& settings) {
  vesk::QsvConfig config;
  config.width = SessionSize(static_cast<uint32_t>(settings.width));
  config.height = SessionSize(static_cast<uint32_t>(settings.height));
  config.frame_rate = settings.frame_rate;
  config.bitrate = settings.target_bitrate;
  config.codec = 1;
  config.ten_bit = 0;
  auto session = std::make_shared<vesk::QsvEnc>();
  if (session->Create(config))
    return session;
  Release();
  return nullptr;
}

bool QsvEncoderH264::EncodeOnSession(Context& context,
                                     size_t,
                                     const rtc::I420Buffer& input,
                                     uint32_t rtp_timestamp,
                                     StreamOutput* out) {
  auto* session = dynamic_cast<vesk::QsvEnc*>(context.session.get());
  if (!session)
    return false;
  EncodeResult result(rtp_timestamp);
  session->Encode(input, &output_, &result);
  if (result.size > 0 && result.data) {
    out->parts.push_back({result.data, result.size});
    out->width = result.width;
    out->height = result.height;
    out->key = result.frame_type == 1;
    return true;
  }
  if (result.status == vesk::REASON::NO_OUTPUT)
    return false;
  Throw(vesk::EnumToString(result.status));
}

}  // namespace webrtc

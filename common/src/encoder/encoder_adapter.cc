#include "common/src/encoder/encoder_adapter.h"

#include <strings.h>

#include "common/src/encoder/encoder_exception.h"
#include "common/src/encoder/encoder_health.h"
#include "common/src/encoder/external_encoder_factory.h"
#include "common/src/encoder/hardware_encoder.h"
#include "common/src/encoder/hardware_support.h"
#include "common/src/logger.h"

namespace webrtc {

namespace {

constexpr char kTag[] = "[ENCODER] ";
// One pass per hardware path plus one for the software encoder.
constexpr int kMaxFallbackPasses = 3;

bool NameIs(const std::string& name, const char* expected) {
  return strcasecmp(name.c_str(), expected) == 0;
}

}  // namespace

EncoderAdapter::EncoderAdapter(std::shared_ptr<rtc::VideoEncoderFactory> builtin,
                               rtc::SdpVideoFormat format,
                               EncoderSwitches switches,
                               ExternalEncoderObserver* observer)
    : builtin_(std::move(builtin)),
      format_(std::move(format)),
      switches_(switches),
      observer_(observer) {
  CreateEncoder(false);
}

EncoderAdapter::~EncoderAdapter() {
  if (encoder_)
    encoder_->Release();
  encoder_.reset();
}

void EncoderAdapter::CreateEncoder(bool recreate) {
  if (recreate && encoder_) {
    encoder_->Release();
    encoder_.reset();
    kind_ = Kind::kNone;
  }
  std::shared_ptr<rtc::VideoEncoder> encoder;
  Kind kind = Kind::kNone;
  if (NameIs(format_.name, "H264")) {
    if (!rtc::H264EncoderIsSupported()) {
      switches_.hardware_wanted = false;
    } else {
      if (switches_.hardware_wanted) {
        if (switches_.nvenc_enabled && !nvenc_failed_ && vesk::NvEncIsSupported(nullptr) &&
            vesk::NvEncUsable()) {
          encoder = vesk::CreateNvEncoderH264(format_, switches_);
          kind = Kind::kNvenc;
        }
        if (!encoder && switches_.qsv_enabled && !qsv_failed_ && vesk::QsvEncIsSupported(nullptr) &&
            vesk::QsvEncUsable()) {
          encoder = vesk::CreateQsvEncoderH264(format_, switches_);
          kind = Kind::kQsv;
        }
      }
      if (!encoder) {
        switches_.hardware_wanted = false;
        encoder = rtc::CreateOpenH264Encoder();
        kind = Kind::kSoftware;
      }
    }
  } else if (NameIs(format_.name, "VP8")) {
    switches_.hardware_wanted = false;
    if (builtin_) {
      encoder = builtin_->CreateVideoEncoder(format_);
      kind = Kind::kSoftware;
    }
  }
  encoder_ = std::move(encoder);
  kind_ = encoder_ ? kind : Kind::kNone;
  if (encoder_)
    AttachEncoder();

  LOG_MAIN << kTag << "webrtc::EncoderAdapter::CreateEncoder"
           << " - [" << EncoderName() << "] " << (encoder_ ? "Success." : "Failed.");
  if (encoder_ && observer_)
    observer_->OnEncoderCreated(encoder_);
}

void EncoderAdapter::AttachEncoder() {
  // WebRTC registers its callback once, before the first InitEncode; an
  // encoder rebuilt by the fallback needs it too.
  if (callback_)
    encoder_->RegisterEncodeCompleteCallback(callback_);
  if (fec_controller_override_)
    encoder_->SetFecControllerOverride(fec_controller_override_);
}

std::string EncoderAdapter::EncoderName() const {
  return encoder_ ? GetEncoderInfo().implementation_name : format_.name;
}

void EncoderAdapter::SetFecControllerOverride(rtc::FecControllerOverride* fec_controller_override) {
  fec_controller_override_ = fec_controller_override;
  if (encoder_)
    encoder_->SetFecControllerOverride(fec_controller_override);
}

int32_t EncoderAdapter::InitEncode(const rtc::VideoCodec* codec_settings,
                                   const Settings& settings) {
  if (codec_settings)
    codec_ = *codec_settings;
  else
    codec_.reset();
  settings_.emplace(settings);
  int32_t result = InitEncodeImpl(codec_settings, settings);
  for (int pass = 0; result < 0 && switches_.hardware_wanted && pass < kMaxFallbackPasses; ++pass) {
    // A hardware encoder that failed here is not tried again by this adapter,
    // whatever its process-wide flag says.
    if (kind_ == Kind::kNvenc)
      nvenc_failed_ = true;
    else if (kind_ == Kind::kQsv)
      qsv_failed_ = true;
    CreateEncoder(true);
    if (!encoder_)
      return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
    result = InitEncodeImpl(codec_settings, settings);
  }
  return result;
}

int32_t EncoderAdapter::InitEncode(const rtc::VideoCodec* codec_settings,
                                   int32_t number_of_cores,
                                   size_t max_payload_size) {
  return InitEncode(codec_settings,
                    Settings(Capabilities(false), number_of_cores, max_payload_size));
}

int32_t EncoderAdapter::InitEncodeImpl(const rtc::VideoCodec* codec_settings,
                                       const Settings& settings) {
  if (!encoder_)
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  const int32_t result = encoder_->InitEncode(codec_settings, settings);
  if (result == WEBRTC_VIDEO_CODEC_OK) {
    const int width = codec_settings ? codec_settings->width : 0;
    const int height = codec_settings ? codec_settings->height : 0;
    const int streams =
        codec_settings ? rtc::SimulcastUtility::NumberOfSimulcastStreams(*codec_settings) : 1;
    LOG_MAIN << kTag << "webrtc::EncoderAdapter::InitEncodeImpl"
             << " - [" << EncoderName() << "] " << width << "x" << height
             << ", streams: " << streams << ".";
  } else if (result < 0) {
    LOG_MAIN << kTag << "webrtc::EncoderAdapter::InitEncodeImpl"
             << " - [" << EncoderName() << "] Failed reason(" << result << ").";
  }
  return result;
}

int32_t EncoderAdapter::RegisterEncodeCompleteCallback(rtc::EncodedImageCallback* callback) {
  callback_ = callback;
  if (!encoder_)
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  return encoder_->RegisterEncodeCompleteCallback(callback);
}

int32_t EncoderAdapter::Release() {
  if (encoder_)
    encoder_->Release();
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t EncoderAdapter::Encode(const rtc::VideoFrame& frame,
                               const std::vector<rtc::VideoFrameType>* frame_types) {
  if (!encoder_)
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  try {
    const int32_t result = encoder_->Encode(frame, frame_types);
    if (result >= 0)
      return result;
    LOG_MAIN << kTag << "webrtc::EncoderAdapter::Encode"
             << " - [" << EncoderName() << "] Failed reason(" << result << ").";
  } catch (const EncoderException& e) {
    LOG_MAIN << kTag << "webrtc::EncoderAdapter::Encode"
             << " - [" << EncoderName() << "] Failed reason(" << e.message() << "), "
             << e.LocationText();
  } catch (...) {
    LOG_MAIN << kTag << "webrtc::EncoderAdapter::Encode"
             << " - [" << EncoderName() << "] Failed reason(Unknown).";
  }
  if (kind_ == Kind::kNvenc || kind_ == Kind::kQsv)
    return FallBackAndEncode(frame, frame_types);
  return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
}

int32_t EncoderAdapter::FallBackAndEncode(const rtc::VideoFrame& frame,
                                          const std::vector<rtc::VideoFrameType>* frame_types) {
  if (!codec_ || !settings_)
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  // This adapter does not go back to the path that failed; the process-wide
  // flag stays as it is (an encode failure does not switch the hardware off
  // for other streams).
  if (kind_ == Kind::kNvenc)
    nvenc_failed_ = true;
  else
    qsv_failed_ = true;
  LOG_MAIN << kTag << "webrtc::EncoderAdapter::Encode"
           << " - [" << EncoderName() << "] Falling back to the next encoder.";
  const rtc::VideoCodec codec = *codec_;
  const Settings settings = *settings_;
  CreateEncoder(true);
  // A failure here falls back further within InitEncode.
  if (!encoder_ || InitEncode(&codec, settings) < 0 || !encoder_)
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  if (rates_)
    SetRates(*rates_);
  if (!encoder_)
    return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
  // The viewer's decoder starts again from this frame. Should the new
  // encoder be hardware too and fail, Encode falls back once more.
  std::vector<rtc::VideoFrameType> key(
      frame_types && !frame_types->empty() ? frame_types->size() : 1,
      rtc::VideoFrameType::kVideoFrameKey);
  return Encode(frame, &key);
}

void EncoderAdapter::SetRates(const rtc::RateControlParameters& parameters) {
  rates_ = parameters;
  if (!encoder_)
    return;
  if (auto* hardware = dynamic_cast<HardwareEncoder*>(encoder_.get())) {
    if (!hardware->ApplyRates(parameters)) {
      // Dropped without Release: the encoder and its sessions end when the
      // observer lets go of it too. Encode fails until the next InitEncode
      // builds a new one.
      LOG_MAIN << kTag << "webrtc::EncoderAdapter::SetRates"
               << " - [" << EncoderName() << "] Rates refused, encoder dropped.";
      encoder_.reset();
      kind_ = Kind::kNone;
    }
    return;
  }
  encoder_->SetRates(parameters);
}

void EncoderAdapter::OnPacketLossRateUpdate(float packet_loss_rate) {
  if (!encoder_)
    return;
  encoder_->OnPacketLossRateUpdate(packet_loss_rate);
  if (observer_)
    observer_->OnPacketLossRateUpdate(packet_loss_rate);
}

void EncoderAdapter::OnRttUpdate(int64_t rtt_ms) {
  if (encoder_)
    encoder_->OnRttUpdate(rtt_ms);
}

void EncoderAdapter::OnLossNotification(const LossNotification& loss_notification) {
  if (encoder_)
    encoder_->OnLossNotification(loss_notification);
}

rtc::VideoEncoder::EncoderInfo EncoderAdapter::GetEncoderInfo() const {
  return encoder_ ? encoder_->GetEncoderInfo() : EncoderInfo();
}

}  // namespace webrtc

#include "agent/conductor/codec_factories.h"

#include <utility>

namespace vesk {

namespace {

// The reason number of a hardware encoder whose driver library is missing.
constexpr int32_t kModuleNotFound = -2;

// Shares the encoder it wraps with the observer, forwarding every call.
class ReportedEncoder : public rtc::VideoEncoder {
 public:
  ReportedEncoder(std::shared_ptr<rtc::VideoEncoder> encoder, EncoderObserver* observer)
      : encoder_(std::move(encoder)), observer_(observer) {}

  using rtc::VideoEncoder::InitEncode;

  int32_t InitEncode(const rtc::VideoCodec* codec_settings, const Settings& settings) override {
    return encoder_->InitEncode(codec_settings, settings);
  }
  int32_t RegisterEncodeCompleteCallback(rtc::EncodedImageCallback* callback) override {
    return encoder_->RegisterEncodeCompleteCallback(callback);
  }
  int32_t Release() override { return encoder_->Release(); }
  int32_t Encode(const rtc::VideoFrame& frame,
                 const std::vector<rtc::VideoFrameType>* frame_types) override {
    return encoder_->Encode(frame, frame_types);
  }
  void SetRates(const rtc::RateControlParameters& parameters) override {
    encoder_->SetRates(parameters);
  }
  void OnPacketLossRateUpdate(float rate) override {
    encoder_->OnPacketLossRateUpdate(rate);
    if (observer_)
      observer_->OnPacketLossRateUpdate(rate);
  }
  void OnRttUpdate(int64_t rtt_ms) override { encoder_->OnRttUpdate(rtt_ms); }
  EncoderInfo GetEncoderInfo() const override { return encoder_->GetEncoderInfo(); }

 private:
  std::shared_ptr<rtc::VideoEncoder> encoder_;
  EncoderObserver* observer_;
};

class ReportingEncoderFactory : public rtc::VideoEncoderFactory {
 public:
  ReportingEncoderFactory(std::unique_ptr<rtc::VideoEncoderFactory> builtin,
                          EncoderObserver* observer)
      : builtin_(std::move(builtin)), observer_(observer) {}

  std::vector<rtc::SdpVideoFormat> GetSupportedFormats() const override {
    return builtin_->GetSupportedFormats();
  }
  CodecInfo QueryVideoEncoder(const rtc::SdpVideoFormat& format) const override {
    return builtin_->QueryVideoEncoder(format);
  }
  std::unique_ptr<rtc::VideoEncoder> CreateVideoEncoder(
      const rtc::SdpVideoFormat& format) override {
    std::shared_ptr<rtc::VideoEncoder> encoder = builtin_->CreateVideoEncoder(format);
    if (!encoder)
      return nullptr;
    if (observer_)
      observer_->OnEncoderCreated(encoder);
    return std::make_unique<ReportedEncoder>(std::move(encoder), observer_);
  }

 private:
  std::unique_ptr<rtc::VideoEncoderFactory> builtin_;
  EncoderObserver* observer_;
};

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::shared_ptr<rtc::VideoEncoderFactory> MakeVideoEncoderFactory(const EncoderSwitchSet&,
                                                                  EncoderObserver* observer) {
  return std::make_shared<ReportingEncoderFactory>(rtc::CreateBuiltinVideoEncoderFactory(),
                                                   observer);
}

std::shared_ptr<rtc::VideoDecoderFactory> MakeVideoDecoderFactory(bool) {
  return rtc::CreateBuiltinVideoDecoderFactory();
}

int32_t EncoderTypeOfImplementation(const std::string& name) {
  if (Contains(name, "libvpx"))
    return 0;
  if (Contains(name, "OpenH264"))
    return 1;
  if (Contains(name, "nvenc"))
    return 2;
  if (Contains(name, "qsv"))
    return 3;
  return -1;
}

int32_t CodecTypeOfImplementation(const std::string& name) {
  if (Contains(name, "libvpx"))
    return 0;
  if (Contains(name, "OpenH264") || Contains(name, "h264"))
    return 1;
  if (Contains(name, "hevc"))
    return 2;
  return -1;
}

bool NvEncSupported(int32_t* reason) {
  if (reason)
    *reason = kModuleNotFound;
  return false;
}

bool QsvEncSupported(int32_t* reason) {
  if (reason)
    *reason = kModuleNotFound;
  return false;
}

}  // namespace vesk

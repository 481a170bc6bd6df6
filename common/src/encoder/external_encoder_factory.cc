#include "common/src/encoder/external_encoder_factory.h"

#include "common/src/encoder/encoder_adapter.h"

namespace webrtc {

namespace {

// The built-in list without VP9 (its exact name only), then the extra
// formats when H.265 is on.
std::vector<rtc::SdpVideoFormat> Narrow(std::vector<rtc::SdpVideoFormat> formats, bool h265) {
  std::vector<rtc::SdpVideoFormat> out;
  out.reserve(formats.size());
  for (rtc::SdpVideoFormat& format : formats)
    if (format.name != "VP9")
      out.push_back(std::move(format));
  if (h265)
    out.insert(out.end(), ExtraVideoFormats().begin(), ExtraVideoFormats().end());
  return out;
}

}  // namespace

const std::vector<rtc::SdpVideoFormat>& ExtraVideoFormats() {
  static const std::vector<rtc::SdpVideoFormat> formats;
  return formats;
}

ExternalEncoderFactory::ExternalEncoderFactory(std::shared_ptr<rtc::VideoEncoderFactory> builtin,
                                               EncoderSwitches switches,
                                               ExternalEncoderObserver* observer)
    : builtin_(std::move(builtin)), switches_(switches), observer_(observer) {}

std::vector<rtc::SdpVideoFormat> ExternalEncoderFactory::GetSupportedFormats() const {
  return Narrow(builtin_ ? builtin_->GetSupportedFormats() : std::vector<rtc::SdpVideoFormat>{},
                switches_.h265_enabled);
}

std::unique_ptr<rtc::VideoEncoder> ExternalEncoderFactory::CreateVideoEncoder(
    const rtc::SdpVideoFormat& format) {
  return std::make_unique<EncoderAdapter>(builtin_, format, switches_, observer_);
}

ExternalDecoderFactory::ExternalDecoderFactory(std::shared_ptr<rtc::VideoDecoderFactory> builtin,
                                               bool h265_decoding)
    : builtin_(std::move(builtin)), h265_enabled_(h265_decoding) {}

std::vector<rtc::SdpVideoFormat> ExternalDecoderFactory::GetSupportedFormats() const {
  return Narrow(builtin_ ? builtin_->GetSupportedFormats() : std::vector<rtc::SdpVideoFormat>{},
                h265_enabled_);
}

std::unique_ptr<rtc::VideoDecoder> ExternalDecoderFactory::CreateVideoDecoder(
    const rtc::SdpVideoFormat& format) {
  return builtin_ ? builtin_->CreateVideoDecoder(format) : nullptr;
}

std::unique_ptr<rtc::VideoDecoder> ExternalDecoderFactory::LegacyCreateVideoDecoder(
    const rtc::SdpVideoFormat& format,
    const std::string& receive_id) {
  return builtin_ ? builtin_->LegacyCreateVideoDecoder(format, receive_id) : nullptr;
}

}  // namespace webrtc

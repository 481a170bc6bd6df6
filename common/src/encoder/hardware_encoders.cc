#include "common/src/encoder/hardware_encoders.h"

#include "common/src/encoder/hardware_support.h"
#include "common/src/encoder/nv_encoder_h264.h"
#include "common/src/encoder/nvenc.h"
#include "common/src/encoder/qsv_enc.h"
#include "common/src/encoder/qsv_encoder_h264.h"

namespace vesk {

namespace {

// A provider over a session's process-wide check.
template <typename Session, typename Create>
HardwareEncoderProvider Provider(Create create) {
  HardwareEncoderProvider provider;
  provider.is_supported = [](int* reason) {
    int32_t last = 0;
    const bool supported = Session::IsSupported(&last);
    if (reason)
      *reason = last;
    return supported;
  };
  provider.create = std::move(create);
  return provider;
}

}  // namespace

void RegisterHardwareEncoders() {
  SetNvEncProvider(
      Provider<NvEnc>([](const rtc::SdpVideoFormat& format, const EncoderSwitches& switches) {
        return std::make_unique<webrtc::NvEncoderH264>(format, switches.resize_allowed,
                                                       switches.input_texture_format);
      }));
  SetQsvEncProvider(
      Provider<QsvEnc>([](const rtc::SdpVideoFormat& format, const EncoderSwitches& switches) {
        return std::make_unique<webrtc::QsvEncoderH264>(format, switches.resize_allowed);
      }));
}

}  // namespace vesk

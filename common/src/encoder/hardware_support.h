#pragma once

// Where the encoder adapter finds the hardware encoders: their availability
// checks and their constructors. Until a hardware encoder registers itself
// here, its check answers "not supported" with ERR_MODULE_NOT_FOUND and the
// adapter falls back to the software encoders. Tests register fakes.

#include <functional>
#include <memory>

#include "common/src/encoder/encoder_switches.h"
#include "common/src/encoder/hardware_encoder.h"
#include "rtc/pc/video_encoder.h"

namespace vesk {

struct HardwareEncoderProvider {
  // The process-wide availability check; writes the last reason (an
  // ENCODER_ERROR_REASON value) when `last_reason` is given. May be slow on
  // its first call.
  std::function<bool(int* last_reason)> is_supported;
  // Builds an encoder for `format`; null when it cannot be built.
  std::function<std::unique_ptr<webrtc::HardwareEncoder>(const rtc::SdpVideoFormat& format,
                                                         const EncoderSwitches& switches)>
      create;
};

// Registers the NVENC / Quick Sync encoder (an empty provider removes it).
// Meant for start-up, before any peer connection exists, and for tests.
void SetNvEncProvider(HardwareEncoderProvider provider);
void SetQsvEncProvider(HardwareEncoderProvider provider);

// The availability checks (NvEnc::IsSupported, QsvEnc::IsSupported).
bool NvEncIsSupported(int* last_reason);
bool QsvEncIsSupported(int* last_reason);

// The encoders' constructors; null without a registered provider.
std::unique_ptr<webrtc::HardwareEncoder> CreateNvEncoderH264(const rtc::SdpVideoFormat& format,
                                                             const EncoderSwitches& switches);
std::unique_ptr<webrtc::HardwareEncoder> CreateQsvEncoderH264(const rtc::SdpVideoFormat& format,
                                                              const EncoderSwitches& switches);

// The encoders' event histograms ("WebRTC.Video.NvEncoderH264.Event":
// sample 0 initialised, 1 failed; boundary 16). Samples outside 0..15 are
// not recorded.
void RecordEncoderEvent(const char* histogram, int sample);
int EncoderEventCount(const char* histogram, int sample);
void ResetEncoderEventsForTesting();

}  // namespace vesk

#pragma once

// The base of the agent's hardware H.264 encoders (NVENC, Quick Sync) as the
// encoder adapter and the Conductor see it, and the lookups from an encoder's
// implementation name to the numbers the Conductor reports.

#include <string>

#include "rtc/pc/video_encoder.h"

namespace webrtc {

class HardwareEncoder : public rtc::VideoEncoder {
 public:
  // Switches automatic resizing on or off and forgets the current resolution
  // step. Called from the UI thread while the stream may be encoding.
  virtual void SetEnableResize(bool enable) = 0;
  // Whether key frames are forced as IDR frames; survives stream clearing.
  virtual void SetUseForceIdr(bool use) = 0;
  // Applies new rates to the sessions. False when the encoder cannot go on
  // with them (a frame rate below 1, or a session that refused the rates);
  // the adapter then drops the encoder.
  virtual bool ApplyRates(const rtc::RateControlParameters& parameters) = 0;

  // A hardware encoder takes its rates through ApplyRates only.
  void SetRates(const rtc::RateControlParameters& parameters) override { ApplyRates(parameters); }
};

}  // namespace webrtc

namespace vesk {

// Encoder family of an implementation name: 0 libvpx, 1 OpenH264, 2 NVENC,
// 3 Quick Sync; -1 for any other name (exact, case-sensitive comparison).
int ImplementationEncoderType(const std::string& implementation_name);
// Codec of an implementation name: 0 VP8, 1 H.264, 2 H.265; -1 otherwise.
int ImplementationCodecType(const std::string& implementation_name);

}  // namespace vesk

namespace webrtc {
using vesk::ImplementationCodecType;
using vesk::ImplementationEncoderType;
}  // namespace webrtc

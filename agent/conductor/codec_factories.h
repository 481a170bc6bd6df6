#pragma once

// The video codec factories of a Conductor's peer connection and the switch
// record that configures them. The encoder factory reports every encoder it
// builds to an observer (the Conductor), which keeps a weak reference to it
// and reports the encoder kind to the gateway.
//
// The software codecs of the real-time layer stand here for now; the
// hardware encoder adapter replaces MakeVideoEncoderFactory's body.

#include <cstdint>
#include <memory>
#include <string>

#include "rtc/pc/video_encoder.h"

namespace vesk {

// Per peer connection, filled by Conductor::InitRTC.
struct EncoderSwitchSet {
  bool hardware_wanted = false;
  bool resize_allowed = true;
  bool nvenc_enabled = false;
  bool qsv_enabled = false;
  bool h265_enabled = false;
  int32_t input_texture_format = 28;  // DXGI_FORMAT_R8G8B8A8_UNORM
};

// Reports of the encoder factory; called on the encoder's thread.
class EncoderObserver {
 public:
  virtual void OnEncoderCreated(std::shared_ptr<rtc::VideoEncoder> encoder) = 0;
  virtual void OnPacketLossRateUpdate(float packet_loss_rate) = 0;

 protected:
  virtual ~EncoderObserver() = default;
};

// `observer` may be null and must outlive every encoder the factory builds.
std::shared_ptr<rtc::VideoEncoderFactory> MakeVideoEncoderFactory(const EncoderSwitchSet& switches,
                                                                  EncoderObserver* observer);
std::shared_ptr<rtc::VideoDecoderFactory> MakeVideoDecoderFactory(bool h265_enabled);

// Numbers reported to the gateway for an encoder implementation name:
// encoder 0 libvpx, 1 OpenH264, 2 NVENC, 3 Quick Sync, -1 other; codec 0 VP8,
// 1 H.264, 2 H.265, -1 other.
int32_t EncoderTypeOfImplementation(const std::string& implementation_name);
int32_t CodecTypeOfImplementation(const std::string& implementation_name);

// Whether the hardware encoders can be used on this machine, with the reason
// number of the last check (negative: not usable).
bool NvEncSupported(int32_t* reason);
bool QsvEncSupported(int32_t* reason);

}  // namespace vesk

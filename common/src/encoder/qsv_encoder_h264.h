#pragma once

// The H.264 encoder on Intel GPUs: one Quick Sync session per stream. A
// failure to initialise clears the process-wide Quick Sync usable flag, so
// that the adapter falls back to OpenH264.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/src/encoder/hardware_encoder.h"

namespace webrtc {

class QsvEncoderH264 : public HardwareEncoder {
 public:
  QsvEncoderH264(const rtc::SdpVideoFormat& format, bool resize_allowed);
  ~QsvEncoderH264() override;

  const char* Name() const override { return "qsv_h264"; }
  std::shared_ptr<EncoderBase> CreateSession(const Context& settings) override;
  int32_t Release() override;

 protected:
  bool EncodeOnSession(Context& context,
                       size_t position,
                       const rtc::I420Buffer& input,
                       uint32_t rtp_timestamp,
                       StreamOutput* out) override;
  void MarkUnusable() override;
  const char* HistogramName() const override { return "WebRTC.Video.QsvEncoderH264.Event"; }
  const char* NativeBufferText() const override { return "Not supported Native Buffer."; }
  int PacketizationMode() const override { return packetization_mode_; }
  rtc::Location EncodeLocation() const override;

 private:
  int packetization_mode_;  // 1 non-interleaved, 0 single NAL unit
  std::vector<uint8_t> output_;
};

}  // namespace webrtc

#pragma once

// The H.264 encoder on NVIDIA GPUs: one NVENC session per stream. A failure
// to initialise clears the process-wide NVENC usable flag, so that the
// adapter falls back to Quick Sync or OpenH264.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/src/encoder/hardware_encoder.h"

namespace webrtc {

class NvEncoderH264 : public HardwareEncoder {
 public:
  NvEncoderH264(const rtc::SdpVideoFormat& format, bool resize_allowed, int32_t input_format);
  ~NvEncoderH264() override;

  const char* Name() const override { return "nvenc_h264"; }
  std::shared_ptr<EncoderBase> CreateSession(const Context& settings) override;
  int32_t Release() override;

 protected:
  bool EncodeOnSession(Context& context,
                       size_t position,
                       const rtc::I420Buffer& input,
                       uint32_t rtp_timestamp,
                       StreamOutput* out) override;
  void MarkUnusable() override;
  const char* HistogramName() const override { return "WebRTC.Video.NvEncoderH264.Event"; }
  const char* NativeBufferText() const override { return "Native buffer is null pointer."; }
  int PacketizationMode() const override { return 1; }  // non-interleaved
  rtc::Location EncodeLocation() const override;

 private:
  int32_t input_format_;
  // Encoder-wide: when a stream last produced output (0: none yet) and the
  // failed results since.
  uint32_t last_output_ms_ = 0;
  uint32_t failure_count_ = 0;
  std::vector<std::vector<uint8_t>> packets_;
};

}  // namespace webrtc

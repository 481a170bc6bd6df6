#pragma once

// Test helper: a HardwareEncoder whose hardware-specific parts do nothing,
// for fakes that only need to look like a hardware encoder to the adapter
// and the Conductor.

#include <memory>
#include <string>
#include <utility>

#include "common/src/encoder/hardware_encoder.h"

namespace vesk::test {

class TestHardwareEncoder : public webrtc::HardwareEncoder {
 public:
  explicit TestHardwareEncoder(std::string name = "nvenc_h264") : name_(std::move(name)) {}

  const char* Name() const override { return name_.c_str(); }
  std::shared_ptr<webrtc::EncoderBase> CreateSession(const Context&) override { return nullptr; }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Encode(const rtc::VideoFrame&, const std::vector<rtc::VideoFrameType>*) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }

 protected:
  bool EncodeOnSession(Context&, size_t, const rtc::I420Buffer&, uint32_t, StreamOutput*) override {
    return false;
  }
  void MarkUnusable() override {}
  const char* HistogramName() const override { return "test"; }
  const char* NativeBufferText() const override { return "native"; }
  int PacketizationMode() const override { return 1; }
  rtc::Location EncodeLocation() const override { return RTC_FROM_HERE; }

  std::string name_;
};

}  // namespace vesk::test

#pragma once

// Test helpers for the hardware encoders: flat pictures and a callback that
// records what was delivered.

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "rtc/pc/video_encoder.h"

namespace vesk::fake {

inline std::shared_ptr<rtc::I420Buffer> Picture(int w,
                                                int h,
                                                uint8_t y,
                                                uint8_t u = 128,
                                                uint8_t v = 128) {
  auto buffer = rtc::I420Buffer::Create(w, h);
  std::memset(buffer->MutableDataY(), y, size_t(w) * h);
  std::memset(buffer->MutableDataU(), u, size_t(buffer->StrideU()) * buffer->ChromaHeight());
  std::memset(buffer->MutableDataV(), v, size_t(buffer->StrideV()) * buffer->ChromaHeight());
  return buffer;
}

class RecordingCallback : public rtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const rtc::EncodedImage& image,
                        const rtc::CodecSpecificInfo* info) override {
    keys.push_back(image._frameType == rtc::VideoFrameType::kVideoFrameKey);
    idr.push_back(info->codecSpecific.H264.idr_frame);
    modes.push_back(info->codecSpecific.H264.packetization_mode);
    qps.push_back(image.qp_);
    sizes.push_back({image._encodedWidth, image._encodedHeight});
    return Result(Result::OK);
  }
  std::vector<bool> keys;
  std::vector<bool> idr;
  std::vector<int> modes;
  std::vector<int> qps;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
};

}  // namespace vesk::fake

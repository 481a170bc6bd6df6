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

// An H.264 stream's settings as the adapter gives them to an encoder.
inline rtc::VideoCodec H264Codec(int w, int h, unsigned kbps = 800) {
  rtc::VideoCodec codec;
  codec.codecType = rtc::kVideoCodecH264;
  codec.width = static_cast<uint16_t>(w);
  codec.height = static_cast<uint16_t>(h);
  codec.startBitrate = kbps;
  codec.maxBitrate = 10000;
  codec.maxFramerate = 30;
  codec.qpMax = 51;
  codec.H264()->keyFrameInterval = 3000;
  return codec;
}

inline const rtc::VideoEncoder::Settings kEncoderSettings(rtc::VideoEncoder::Capabilities(false),
                                                          1,
                                                          1200);

// Initialises `encoder` for a w x h stream and encodes `frames` pictures of
// that size; the sizes of what it delivered, or nothing when it would not
// start.
inline std::vector<std::pair<uint32_t, uint32_t>> DeliveredSizes(rtc::VideoEncoder& encoder,
                                                                 int w,
                                                                 int h,
                                                                 uint32_t frames) {
  RecordingCallback recorder;
  encoder.RegisterEncodeCompleteCallback(&recorder);
  const rtc::VideoCodec codec = H264Codec(w, h);
  if (encoder.InitEncode(&codec, kEncoderSettings) != 0)
    return {};
  for (uint32_t n = 0; n < frames; ++n) {
    if (encoder.Encode(
            rtc::VideoFrame(Picture(w, h, static_cast<uint8_t>(n * 30)), n * 3000, n * 33000),
            nullptr) != 0)
      break;
  }
  encoder.RegisterEncodeCompleteCallback(nullptr);
  return recorder.sizes;
}

}  // namespace vesk::fake

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace rtc {

// A planar I420 picture. Strides are the plane widths (no padding), which is
// what libyuv, OpenH264 and libvpx all accept.
class I420Buffer {
 public:
  static std::shared_ptr<I420Buffer> Create(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int StrideY() const { return width_; }
  int StrideU() const { return (width_ + 1) / 2; }
  int StrideV() const { return (width_ + 1) / 2; }
  int ChromaHeight() const { return (height_ + 1) / 2; }
  const uint8_t* DataY() const { return data_.data(); }
  const uint8_t* DataU() const { return data_.data() + StrideY() * height_; }
  const uint8_t* DataV() const { return DataU() + StrideU() * ChromaHeight(); }
  uint8_t* MutableDataY() { return data_.data(); }
  uint8_t* MutableDataU() { return data_.data() + StrideY() * height_; }
  uint8_t* MutableDataV() { return MutableDataU() + StrideU() * ChromaHeight(); }
  size_t size() const { return data_.size(); }

  // Scales `src` into this buffer (libyuv box filter).
  void ScaleFrom(const I420Buffer& src);

 private:
  I420Buffer(int width, int height);
  int width_;
  int height_;
  std::vector<uint8_t> data_;
};

// One raw video frame handed to an encoder.
class VideoFrame {
 public:
  VideoFrame() = default;
  VideoFrame(std::shared_ptr<I420Buffer> buffer, uint32_t rtp_timestamp, int64_t timestamp_us)
      : buffer_(std::move(buffer)), timestamp_(rtp_timestamp), timestamp_us_(timestamp_us) {}

  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }
  const std::shared_ptr<I420Buffer>& video_frame_buffer() const { return buffer_; }
  // 90 kHz RTP timestamp.
  uint32_t timestamp() const { return timestamp_; }
  void set_timestamp(uint32_t t) { timestamp_ = t; }
  // Capture time, monotonic microseconds.
  int64_t timestamp_us() const { return timestamp_us_; }
  int64_t render_time_ms() const { return timestamp_us_ / 1000; }

 private:
  std::shared_ptr<I420Buffer> buffer_;
  uint32_t timestamp_ = 0;
  int64_t timestamp_us_ = 0;
};

// Monotonic clock in microseconds, shared by the media code.
int64_t TimeMicros();

}  // namespace rtc

#include "rtc/pc/video_frame.h"

#include <libyuv/scale.h>

#include <chrono>

namespace rtc {

std::shared_ptr<I420Buffer> I420Buffer::Create(int width, int height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
    return nullptr;
  return std::shared_ptr<I420Buffer>(new I420Buffer(width, height));
}

I420Buffer::I420Buffer(int width, int height)
    : width_(width),
      height_(height),
      data_(static_cast<size_t>(width) * height +
            2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2)) {}

void I420Buffer::ScaleFrom(const I420Buffer& src) {
  libyuv::I420Scale(src.DataY(), src.StrideY(), src.DataU(), src.StrideU(), src.DataV(),
                    src.StrideV(), src.width(), src.height(), MutableDataY(), StrideY(),
                    MutableDataU(), StrideU(), MutableDataV(), StrideV(), width_, height_,
                    libyuv::kFilterBox);
}

int64_t TimeMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace rtc

#include "agent/media/frame_convert.h"

#include <cstdlib>
#include <cstring>

#include "libyuv/convert.h"
#include "libyuv/scale.h"

namespace vesk {

uint64_t RowBytes(CaptureLayout layout, uint32_t width) {
  switch (layout) {
    case CaptureLayout::kBgr24BottomUp:
      return 3ull * width;
    case CaptureLayout::kRgb565:
      return 2ull * width;
    case CaptureLayout::kBgra32:
    case CaptureLayout::kR10G10B10A2:
      return 4ull * width;
  }
  return 0;
}

bool ConvertToI420(CaptureLayout layout,
                   const uint8_t* src,
                   uint32_t pitch,
                   const I420Planes& dst) {
  const int stride = static_cast<int>(pitch);
  switch (layout) {
    case CaptureLayout::kBgr24BottomUp:
      // A negative height makes libyuv start at the last row it reads and walk
      // upwards, which turns the bottom-up picture upright.
      return libyuv::RGB24ToI420(src, stride, dst.y, dst.stride_y, dst.u, dst.stride_u, dst.v,
                                 dst.stride_v, dst.width, -dst.height) == 0;
    case CaptureLayout::kBgra32:
      return libyuv::ARGBToI420(src, stride, dst.y, dst.stride_y, dst.u, dst.stride_u, dst.v,
                                dst.stride_v, dst.width, dst.height) == 0;
    case CaptureLayout::kRgb565:
      return libyuv::RGB565ToI420(src, stride, dst.y, dst.stride_y, dst.u, dst.stride_u, dst.v,
                                  dst.stride_v, dst.width, dst.height) == 0;
    case CaptureLayout::kR10G10B10A2:
      return false;  // needs chroma sums: ConvertR10G10B10A2ToI420
  }
  return false;
}

TenBitChromaSums::~TenBitChromaSums() {
  std::free(u_);
  std::free(v_);
}

bool TenBitChromaSums::Reserve(uint32_t entries) {
  if (entries <= capacity_)
    return true;
  auto* u = static_cast<uint32_t*>(std::calloc(entries, sizeof(uint32_t)));
  auto* v = static_cast<uint32_t*>(std::calloc(entries, sizeof(uint32_t)));
  if (!u || !v) {
    std::free(u);
    std::free(v);
    return false;
  }
  std::free(u_);
  std::free(v_);
  u_ = u;
  v_ = v;
  capacity_ = entries;
  return true;
}

bool ScaleI420(const I420Planes& src, const I420Planes& dst) {
  return libyuv::I420Scale(src.y, src.stride_y, src.u, src.stride_u, src.v, src.stride_v, src.width,
                           src.height, dst.y, dst.stride_y, dst.u, dst.stride_u, dst.v,
                           dst.stride_v, dst.width, dst.height, libyuv::kFilterBilinear) == 0;
}

}  // namespace vesk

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

namespace {

inline void EmitChromaRow(const I420Planes& dst,
                          int chroma_row,
                          uint32_t* su,
                          uint32_t* sv,
                          int width,
                          int full_shift,
                          int edge_shift) {
  uint8_t* du = dst.u + chroma_row * dst.stride_u;
  uint8_t* dv = dst.v + chroma_row * dst.stride_v;
  const int pairs = width / 2;
  for (int i = 0; i < pairs; ++i) {
    du[i] = static_cast<uint8_t>(su[i] >> full_shift);
    dv[i] = static_cast<uint8_t>(sv[i] >> full_shift);
  }
  if (width & 1) {
    du[pairs] = static_cast<uint8_t>(su[pairs] >> edge_shift);
    dv[pairs] = static_cast<uint8_t>(sv[pairs] >> edge_shift);
  }
  std::memset(su, 0, sizeof(uint32_t) * ((width + 1) / 2));
  std::memset(sv, 0, sizeof(uint32_t) * ((width + 1) / 2));
}

}  // namespace

void ConvertR10G10B10A2ToI420(const uint8_t* src,
                              uint32_t pitch,
                              const I420Planes& dst,
                              TenBitChromaSums* sums) {
  const int w = dst.width;
  const int h = dst.height;
  uint32_t* su = sums->u();
  uint32_t* sv = sums->v();
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = src + static_cast<uint64_t>(r) * pitch;
    uint8_t* y = dst.y + r * dst.stride_y;
    for (int x = 0; x < w; ++x) {
      uint32_t p;
      std::memcpy(&p, row + 4 * x, 4);
      const uint32_t R = (p >> 2) & 0xFF;
      const uint32_t G = (p >> 12) & 0xFF;
      const uint32_t B = (p >> 22) & 0xFF;
      y[x] = static_cast<uint8_t>((16842u * R + 33030u * G + 6422u * B + 0x100000u) >> 16);
      su[x >> 1] += (28770u * B - 19070u * G - 9699u * R + 0x800000u) >> 16;
      sv[x >> 1] += (28770u * R - 24117u * G - 4653u * B + 0x800000u) >> 16;
    }
    if (r & 1)
      EmitChromaRow(dst, r / 2, su, sv, w, 2, 1);
  }
  if (h & 1)
    EmitChromaRow(dst, h / 2, su, sv, w, 1, 0);
}

bool ScaleI420(const I420Planes& src, const I420Planes& dst) {
  return libyuv::I420Scale(src.y, src.stride_y, src.u, src.stride_u, src.v, src.stride_v, src.width,
                           src.height, dst.y, dst.stride_y, dst.u, dst.stride_u, dst.v,
                           dst.stride_v, dst.width, dst.height, libyuv::kFilterBilinear) == 0;
}

}  // namespace vesk

#pragma once

#include <cstdint>

namespace vesk {

// Destination planes of one I420 picture.
struct I420Planes {
  uint8_t* y = nullptr;
  int stride_y = 0;
  uint8_t* u = nullptr;
  int stride_u = 0;
  uint8_t* v = nullptr;
  int stride_v = 0;
  int width = 0;
  int height = 0;
};

// Pixel layouts the capture modules write into a frame slot.
enum class CaptureLayout {
  kBgr24BottomUp,  // OpenGL read-back: B, G, R; rows of 3 x width bytes; bottom row first
  kBgra32,         // Direct3D 9: B, G, R, A (alpha ignored); top row first
  kRgb565,         // Direct3D 9 16-bit targets: RGB 5-6-5 little-endian; top row first
  kR10G10B10A2,    // Direct3D 11: R in bits 0-9, G 10-19, B 20-29; top row first
};

// Bytes one row of |width| pixels occupies in |layout| (without padding).
uint64_t RowBytes(CaptureLayout layout, uint32_t width);

// Converts |dst.width| x |dst.height| pixels of a frame laid out as |layout|
// with |pitch| bytes per row into |dst|. For kBgr24BottomUp the source holds
// the upright picture bottom row first, and the converted picture is the first
// dst.width columns and dst.height rows counted from the bottom (so a picture
// cut to an even height loses its top row). The caller has checked that the
// source holds every byte read: (dst.height - 1) * pitch + RowBytes(dst.width).
// Returns false only when libyuv refused the call.
bool ConvertToI420(CaptureLayout layout, const uint8_t* src, uint32_t pitch, const I420Planes& dst);

// Chroma sums carried between frames by the 10-bit converter: they only
// grow, and are zero between frames.
class TenBitChromaSums {
 public:
  ~TenBitChromaSums();
  // Makes room for |entries| sums per plane; keeps the current ones when
  // they are enough, else replaces them with zero-filled ones.
  bool Reserve(uint32_t entries);
  uint32_t* u() { return u_; }
  uint32_t* v() { return v_; }
  uint32_t capacity() const { return capacity_; }

 private:
  uint32_t* u_ = nullptr;
  uint32_t* v_ = nullptr;
  uint32_t capacity_ = 0;
};

// The 10-bit converter of the Direct3D 11 layout: the top eight bits of each
// channel, BT.601 studio-range integer coefficients, chroma averaged over
// 2 x 2 pixels (edges over the samples there are).
// The vector form (AVX2) is used where the processor has it; both give the
// same bytes. Only the scalar form uses the sums.
void ConvertR10G10B10A2ToI420(const uint8_t* src,
                              uint32_t pitch,
                              const I420Planes& dst,
                              TenBitChromaSums* sums);

// One chosen form of the 10-bit converter (tests and benchmarks compare
// them); a form this processor lacks falls back to the scalar one.
enum class TenBitPath { kScalar, kAvx2 };
bool TenBitPathAvailable(TenBitPath path);
void ConvertR10G10B10A2ToI420(const uint8_t* src,
                              uint32_t pitch,
                              const I420Planes& dst,
                              TenBitChromaSums* sums,
                              TenBitPath path);

// Bilinear scale of one I420 picture into another. False when libyuv refused.
bool ScaleI420(const I420Planes& src, const I420Planes& dst);

}  // namespace vesk

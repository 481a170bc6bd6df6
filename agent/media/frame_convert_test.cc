#include "agent/media/frame_convert.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vesk {
namespace {

struct Picture {
  Picture(int w, int h)
      : width(w),
        height(h),
        y(w * h, 0xEE),
        u(((w + 1) / 2) * ((h + 1) / 2), 0xEE),
        v(((w + 1) / 2) * ((h + 1) / 2), 0xEE) {}
  I420Planes planes() {
    return I420Planes{y.data(), width,           u.data(), (width + 1) / 2,
                      v.data(), (width + 1) / 2, width,    height};
  }
  int width, height;
  std::vector<uint8_t> y, u, v;
};

uint32_t Pack10(uint32_t r8, uint32_t g8, uint32_t b8) {
  return (r8 << 2) | (g8 << 12) | (b8 << 22) | (3u << 30);
}

uint8_t ExpectY(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((16842 * r + 33030 * g + 6422 * b + 0x100000) >> 16);
}
uint32_t ExpectU(uint32_t r, uint32_t g, uint32_t b) {
  return (28770u * b - 19070u * g - 9699u * r + 0x800000u) >> 16;
}
uint32_t ExpectV(uint32_t r, uint32_t g, uint32_t b) {
  return (28770u * r - 24117u * g - 4653u * b + 0x800000u) >> 16;
}

// A 3 x 3 frame: the odd width and height exercise both edge rules, and the
// sums must be empty afterwards so the next frame starts clean.
TEST(TenBitConverterTest, OddSizeUsesEdgeRulesAndClearsSums) {
  const uint32_t rgb[3][3][3] = {
      {{10, 20, 30}, {200, 100, 50}, {0, 0, 0}},
      {{255, 255, 255}, {40, 80, 120}, {90, 60, 30}},
      {{12, 34, 56}, {78, 90, 11}, {250, 5, 128}},
  };
  const uint32_t pitch = 16;  // padded rows: 12 bytes of pixels, 4 of padding
  std::vector<uint8_t> src(pitch * 3, 0xFF);
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 3; ++x) {
      const uint32_t p = Pack10(rgb[r][x][0], rgb[r][x][1], rgb[r][x][2]);
      std::memcpy(&src[r * pitch + 4 * x], &p, 4);
    }
  Picture out(3, 3);
  TenBitChromaSums sums;
  ASSERT_TRUE(sums.Reserve(2));
  ConvertR10G10B10A2ToI420(src.data(), pitch, out.planes(), &sums);

  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(out.y[r * 3 + x], ExpectY(rgb[r][x][0], rgb[r][x][1], rgb[r][x][2]))
          << r << "," << x;
  auto u_of = [&](int r, int x) { return ExpectU(rgb[r][x][0], rgb[r][x][1], rgb[r][x][2]); };
  auto v_of = [&](int r, int x) { return ExpectV(rgb[r][x][0], rgb[r][x][1], rgb[r][x][2]); };
  // First chroma row: a full 2 x 2 block, then the right edge (two samples).
  EXPECT_EQ(out.u[0], (u_of(0, 0) + u_of(0, 1) + u_of(1, 0) + u_of(1, 1)) >> 2);
  EXPECT_EQ(out.u[1], (u_of(0, 2) + u_of(1, 2)) >> 1);
  EXPECT_EQ(out.v[1], (v_of(0, 2) + v_of(1, 2)) >> 1);
  // Second chroma row from the last row alone: two samples, then one.
  EXPECT_EQ(out.u[2], (u_of(2, 0) + u_of(2, 1)) >> 1);
  EXPECT_EQ(out.u[3], u_of(2, 2));
  EXPECT_EQ(out.v[3], v_of(2, 2));
  EXPECT_EQ(sums.u()[0], 0u);
  EXPECT_EQ(sums.u()[1], 0u);
  EXPECT_EQ(sums.v()[0], 0u);
  EXPECT_EQ(sums.v()[1], 0u);
}

// The vector path gives the scalar path's bytes for any size (the blocks of
// 16 pixels, the tail columns, odd widths and heights, padded rows).
TEST(TenBitConverterTest, VectorPathIsBitIdenticalToScalar) {
  if (!TenBitPathAvailable(TenBitPath::kAvx2))
    GTEST_SKIP() << "no AVX2 here";
  struct Size {
    int width, height, padding;
  } sizes[] = {{1, 1, 0},  {16, 2, 0},      {17, 3, 4},     {31, 5, 12},
               {48, 7, 0}, {1920, 1080, 0}, {1281, 721, 64}};
  uint32_t seed = 12345;
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    const uint32_t pitch = 4 * s.width + s.padding;
    std::vector<uint8_t> src(static_cast<size_t>(pitch) * s.height);
    for (uint8_t& b : src) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(seed >> 24);
    }
    Picture scalar(s.width, s.height), vector(s.width, s.height);
    TenBitChromaSums sums;
    ASSERT_TRUE(sums.Reserve((s.width + 1) / 2));
    ConvertR10G10B10A2ToI420(src.data(), pitch, scalar.planes(), &sums, TenBitPath::kScalar);
    ConvertR10G10B10A2ToI420(src.data(), pitch, vector.planes(), &sums, TenBitPath::kAvx2);
    EXPECT_EQ(vector.y, scalar.y);
    EXPECT_EQ(vector.u, scalar.u);
    EXPECT_EQ(vector.v, scalar.v);
  }
}

TEST(TenBitConverterTest, SumsGrowOnlyForWiderFrames) {
  TenBitChromaSums sums;
  ASSERT_TRUE(sums.Reserve(8));
  uint32_t* before = sums.u();
  ASSERT_TRUE(sums.Reserve(4));
  EXPECT_EQ(sums.u(), before);
  ASSERT_TRUE(sums.Reserve(16));
  EXPECT_EQ(sums.capacity(), 16u);
}

// The OpenGL layout is stored bottom row first; an even cut of an odd-sized
// picture loses its right column and its top row.
TEST(ConvertToI420Test, BottomUpBgrIsTurnedUprightAndCut) {
  const int width = 5, height = 3;
  const uint32_t pitch = 3 * width;
  std::vector<uint8_t> src(pitch * height);
  // Memory row 0 is the bottom of the picture: white; the middle row grey;
  // the top row (memory row 2) black.
  const uint8_t shade[3] = {255, 128, 0};
  for (int r = 0; r < height; ++r)
    std::memset(&src[r * pitch], shade[r], pitch);
  Picture out(4, 2);
  ASSERT_TRUE(ConvertToI420(CaptureLayout::kBgr24BottomUp, src.data(), pitch, out.planes()));
  // Upright row 0 is the grey middle row, row 1 the white bottom; black is cut.
  EXPECT_NEAR(out.y[0], 126, 3);
  EXPECT_NEAR(out.y[4], 235, 3);
}

TEST(ConvertToI420Test, BgraAndRgb565WithPaddedPitch) {
  const int width = 4, height = 2;
  {
    const uint32_t pitch = 4 * width + 8;
    std::vector<uint8_t> src(pitch * height, 0);
    for (int r = 0; r < height; ++r)
      for (int x = 0; x < width; ++x) {
        uint8_t* p = &src[r * pitch + 4 * x];
        p[0] = 0;    // B
        p[1] = 0;    // G
        p[2] = 255;  // R
        p[3] = 7;    // ignored
      }
    Picture out(width, height);
    ASSERT_TRUE(ConvertToI420(CaptureLayout::kBgra32, src.data(), pitch, out.planes()));
    EXPECT_NEAR(out.y[0], 82, 3);  // BT.601 red
    EXPECT_NEAR(out.v[0], 240, 3);
  }
  {
    const uint32_t pitch = 2 * width;
    std::vector<uint8_t> src(pitch * height);
    for (int i = 0; i < width * height; ++i) {
      const uint16_t blue = 0x001F;
      std::memcpy(&src[2 * i], &blue, 2);
    }
    Picture out(width, height);
    ASSERT_TRUE(ConvertToI420(CaptureLayout::kRgb565, src.data(), pitch, out.planes()));
    EXPECT_NEAR(out.y[0], 41, 3);  // BT.601 blue
    EXPECT_NEAR(out.u[0], 240, 3);
  }
}

}  // namespace
}  // namespace vesk

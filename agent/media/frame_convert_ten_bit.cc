// The 10-bit converter of the Direct3D 11 layout (R in bits 0-9, G 10-19,
// B 20-29), in two forms that give the same bytes: a scalar one, and one on
// AVX2 chosen at run time where the processor has it. Each takes the top
// eight bits of a channel, computes BT.601 studio-range luma and chroma per
// pixel with 16-bit fixed-point coefficients, and averages the chroma of
// 2 x 2 pixels (of the pixels there are at the right and bottom edges).

#include <immintrin.h>

#include <cstring>

#include "agent/media/frame_convert.h"

namespace vesk {
namespace {

inline uint32_t LoadPixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint8_t Luma(uint32_t p) {
  const uint32_t R = (p >> 2) & 0xFF, G = (p >> 12) & 0xFF, B = (p >> 22) & 0xFF;
  return static_cast<uint8_t>((16842u * R + 33030u * G + 6422u * B + 0x100000u) >> 16);
}

inline uint32_t ChromaU(uint32_t p) {
  const uint32_t R = (p >> 2) & 0xFF, G = (p >> 12) & 0xFF, B = (p >> 22) & 0xFF;
  return (28770u * B - 19070u * G - 9699u * R + 0x800000u) >> 16;
}

inline uint32_t ChromaV(uint32_t p) {
  const uint32_t R = (p >> 2) & 0xFF, G = (p >> 12) & 0xFF, B = (p >> 22) & 0xFF;
  return (28770u * R - 24117u * G - 4653u * B + 0x800000u) >> 16;
}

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

void ConvertScalar(const uint8_t* src,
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
      const uint32_t p = LoadPixel(row + 4 * x);
      y[x] = Luma(p);
      su[x >> 1] += ChromaU(p);
      sv[x >> 1] += ChromaV(p);
    }
    if (r & 1)
      EmitChromaRow(dst, r / 2, su, sv, w, 2, 1);
  }
  if (h & 1)
    EmitChromaRow(dst, h / 2, su, sv, w, 1, 0);
}

// Columns [x0, w) of one or two rows (row1 null for the last row of an odd
// height), with the chroma of their column pairs.
void ConvertTail(const uint8_t* row0,
                 const uint8_t* row1,
                 int x0,
                 int w,
                 uint8_t* y0,
                 uint8_t* y1,
                 uint8_t* du,
                 uint8_t* dv) {
  for (int x = x0; x < w; x += 2) {
    uint32_t u = 0, v = 0;
    int count = 0;
    for (int dx = 0; dx < 2 && x + dx < w; ++dx) {
      for (int r = 0; r < 2; ++r) {
        const uint8_t* row = r ? row1 : row0;
        if (!row)
          continue;
        const uint32_t p = LoadPixel(row + 4 * (x + dx));
        (r ? y1 : y0)[x + dx] = Luma(p);
        u += ChromaU(p);
        v += ChromaV(p);
        ++count;
      }
    }
    const int shift = count == 4 ? 2 : count == 2 ? 1 : 0;
    du[x / 2] = static_cast<uint8_t>(u >> shift);
    dv[x / 2] = static_cast<uint8_t>(v >> shift);
  }
}

// Eight pixels as 16-bit pairs for the multiply-adds: (R, 2G) for luma,
// (R, G) for chroma, (B, 64) and (B, 512) for blue and the rounding offsets
// (64 x 16384 = 0x100000, 512 x 16384 = 0x800000). Every coefficient fits a
// signed 16-bit number that way: 33030 G = 16515 x 2G.
struct Pairs {
  __m256i rg2, rg, b64, b512;
};

__attribute__((target("avx2"))) inline Pairs SplitPixels(__m256i p) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i r = _mm256_and_si256(_mm256_srli_epi32(p, 2), byte);
  const __m256i b = _mm256_and_si256(_mm256_srli_epi32(p, 22), byte);
  const __m256i g_high = _mm256_and_si256(_mm256_slli_epi32(p, 4), _mm256_set1_epi32(0xFF0000));
  Pairs s;
  s.rg = _mm256_or_si256(r, g_high);
  s.rg2 = _mm256_or_si256(r, _mm256_add_epi32(g_high, g_high));
  s.b64 = _mm256_or_si256(b, _mm256_set1_epi32(64 << 16));
  s.b512 = _mm256_or_si256(b, _mm256_set1_epi32(512 << 16));
  return s;
}

__attribute__((target("avx2"))) inline __m256i LumaOf(const Pairs& s) {
  const __m256i rg = _mm256_madd_epi16(s.rg2, _mm256_set1_epi32((16515 << 16) | 16842));
  const __m256i b = _mm256_madd_epi16(s.b64, _mm256_set1_epi32((16384 << 16) | 6422));
  return _mm256_srli_epi32(_mm256_add_epi32(rg, b), 16);
}

__attribute__((target("avx2"))) inline __m256i Pair16(int low, int high) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(high) << 16) |
                                            (static_cast<uint32_t>(low) & 0xFFFF)));
}

__attribute__((target("avx2"))) inline __m256i ChromaUOf(const Pairs& s) {
  const __m256i rg = _mm256_madd_epi16(s.rg, Pair16(-9699, -19070));
  const __m256i b = _mm256_madd_epi16(s.b512, Pair16(28770, 16384));
  return _mm256_srli_epi32(_mm256_add_epi32(rg, b), 16);
}

__attribute__((target("avx2"))) inline __m256i ChromaVOf(const Pairs& s) {
  const __m256i rg = _mm256_madd_epi16(s.rg, Pair16(28770, -24117));
  const __m256i b = _mm256_madd_epi16(s.b512, Pair16(-4653, 16384));
  return _mm256_srli_epi32(_mm256_add_epi32(rg, b), 16);
}

// The low byte of each of eight 32-bit lanes, in order.
__attribute__((target("avx2"))) inline void StoreBytes8(__m256i v, uint8_t* out) {
  const __m256i pick =
      _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pick),
                                                     _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

// Sums of horizontal neighbours of 16 lanes (a: columns 0-7, b: 8-15), in
// column-pair order.
__attribute__((target("avx2"))) inline __m256i PairSums(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0xD8);
}

__attribute__((target("avx2"))) void ConvertAvx2(const uint8_t* src,
                                                 uint32_t pitch,
                                                 const I420Planes& dst) {
  const int w = dst.width;
  const int h = dst.height;
  const int blocks = w / 16;
  for (int r = 0; r < h; r += 2) {
    const bool two = r + 1 < h;
    const uint8_t* row0 = src + static_cast<uint64_t>(r) * pitch;
    const uint8_t* row1 = two ? row0 + pitch : nullptr;
    uint8_t* y0 = dst.y + r * dst.stride_y;
    uint8_t* y1 = two ? y0 + dst.stride_y : nullptr;
    uint8_t* du = dst.u + (r / 2) * dst.stride_u;
    uint8_t* dv = dst.v + (r / 2) * dst.stride_v;
    for (int i = 0; i < blocks; ++i) {
      const int x = 16 * i;
      __m256i u[2], v[2];
      for (int half = 0; half < 2; ++half) {
        const int xs = x + 8 * half;
        const Pairs p0 =
            SplitPixels(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * xs)));
        StoreBytes8(LumaOf(p0), y0 + xs);
        u[half] = ChromaUOf(p0);
        v[half] = ChromaVOf(p0);
        if (two) {
          const Pairs p1 =
              SplitPixels(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * xs)));
          StoreBytes8(LumaOf(p1), y1 + xs);
          u[half] = _mm256_add_epi32(u[half], ChromaUOf(p1));
          v[half] = _mm256_add_epi32(v[half], ChromaVOf(p1));
        }
      }
      const int shift = two ? 2 : 1;
      StoreBytes8(_mm256_srli_epi32(PairSums(u[0], u[1]), shift), du + x / 2);
      StoreBytes8(_mm256_srli_epi32(PairSums(v[0], v[1]), shift), dv + x / 2);
    }
    ConvertTail(row0, row1, 16 * blocks, w, y0, y1, du, dv);
  }
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

bool TenBitPathAvailable(TenBitPath path) {
  return path == TenBitPath::kScalar || HasAvx2();
}

void ConvertR10G10B10A2ToI420(const uint8_t* src,
                              uint32_t pitch,
                              const I420Planes& dst,
                              TenBitChromaSums* sums,
                              TenBitPath path) {
  if (path == TenBitPath::kAvx2 && HasAvx2())
    ConvertAvx2(src, pitch, dst);
  else
    ConvertScalar(src, pitch, dst, sums);
}

void ConvertR10G10B10A2ToI420(const uint8_t* src,
                              uint32_t pitch,
                              const I420Planes& dst,
                              TenBitChromaSums* sums) {
  ConvertR10G10B10A2ToI420(src, pitch, dst, sums,
                           HasAvx2() ? TenBitPath::kAvx2 : TenBitPath::kScalar);
}

}  // namespace vesk

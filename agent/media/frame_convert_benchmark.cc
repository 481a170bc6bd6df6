// Conversion of one 1920 x 1080 game frame to I420 in each layout the capture
// modules write, against a plain copy of the same frame.
#include <cstring>
#include <vector>

#include "agent/media/frame_convert.h"
#include "benchmark/benchmark.h"
#include "libyuv/convert.h"
#include "libyuv/convert_argb.h"

namespace vesk {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Frames {
  Frames()
      : src(4ull * kWidth * kHeight, 0x5A),
        dst(4ull * kWidth * kHeight),
        y(kWidth * kHeight),
        u(kWidth / 2 * kHeight / 2),
        v(kWidth / 2 * kHeight / 2) {
    for (size_t i = 0; i < src.size(); ++i)
      src[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  }
  I420Planes planes() {
    return I420Planes{y.data(), kWidth,     u.data(), kWidth / 2,
                      v.data(), kWidth / 2, kWidth,   kHeight};
  }
  std::vector<uint8_t> src, dst, y, u, v;
};

void BM_PlainCopy(benchmark::State& state) {
  Frames f;
  for (auto _ : state) {
    std::memcpy(f.dst.data(), f.src.data(), f.src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * f.src.size());
}
BENCHMARK(BM_PlainCopy);

void BM_Convert(benchmark::State& state, CaptureLayout layout) {
  Frames f;
  const uint32_t pitch = static_cast<uint32_t>(RowBytes(layout, kWidth));
  for (auto _ : state) {
    ConvertToI420(layout, f.src.data(), pitch, f.planes());
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_Convert, Bgr24BottomUp, CaptureLayout::kBgr24BottomUp);
BENCHMARK_CAPTURE(BM_Convert, Bgra32, CaptureLayout::kBgra32);
BENCHMARK_CAPTURE(BM_Convert, Rgb565, CaptureLayout::kRgb565);

// The 10-bit layout: our converter in each of its forms (the target is 2 ms
// a frame on one core), and libyuv's two-step route through an 8-bit frame
// (whose rounding differs).
void BM_ConvertTenBit(benchmark::State& state, TenBitPath path) {
  if (!TenBitPathAvailable(path)) {
    state.SkipWithError("not on this processor");
    return;
  }
  Frames f;
  TenBitChromaSums sums;
  sums.Reserve(kWidth / 2);
  for (auto _ : state) {
    ConvertR10G10B10A2ToI420(f.src.data(), 4 * kWidth, f.planes(), &sums, path);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_ConvertTenBit, Scalar, TenBitPath::kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvertTenBit, Avx2, TenBitPath::kAvx2)->Unit(benchmark::kMillisecond);

void BM_ConvertTenBitLibyuvTwoStep(benchmark::State& state) {
  Frames f;
  for (auto _ : state) {
    // R in the low bits is libyuv's AB30; to ARGB, then to I420.
    libyuv::AB30ToARGB(f.src.data(), 4 * kWidth, f.dst.data(), 4 * kWidth, kWidth, kHeight);
    const I420Planes p = f.planes();
    libyuv::ARGBToI420(f.dst.data(), 4 * kWidth, p.y, p.stride_y, p.u, p.stride_u, p.v, p.stride_v,
                       kWidth, kHeight);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvertTenBitLibyuvTwoStep)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();

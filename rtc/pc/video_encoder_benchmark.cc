// Time per 1280 × 720 frame of the software encoders (realtime settings,
// 2.5 Mbit/s, a moving picture so that every frame has work in it).

#include <benchmark/benchmark.h>

#include "rtc/pc/pc_test_support.h"
#include "rtc/pc/video_encoder.h"

namespace rtc {
namespace {

class CountingCallback : public EncodedImageCallback {
 public:
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
    bytes += image.size();
    return Result(Result::OK);
  }
  size_t bytes = 0;
};

void EncodeFrames(benchmark::State& state,
                  VideoCodecType type,
                  std::unique_ptr<VideoEncoder> (*create)()) {
  constexpr int kWidth = 1280, kHeight = 720;
  auto encoder = create();
  VideoCodec codec = test::MakeTestCodec(type, kWidth, kHeight, 2500, 4000, 60);
  VideoEncoder::Settings settings(VideoEncoder::Capabilities(false), 1, 1200);
  if (encoder->InitEncode(&codec, settings) != WEBRTC_VIDEO_CODEC_OK) {
    state.SkipWithError("InitEncode failed");
    return;
  }
  CountingCallback callback;
  encoder->RegisterEncodeCompleteCallback(&callback);
  std::vector<std::shared_ptr<I420Buffer>> frames;
  for (int i = 0; i < 30; ++i)
    frames.push_back(test::MakeTestFrame(kWidth, kHeight, i));
  std::vector<VideoFrameType> delta = {VideoFrameType::kVideoFrameDelta};
  int64_t n = 0;
  for (auto _ : state) {
    VideoFrame frame(frames[n % frames.size()], static_cast<uint32_t>(n * 1500), n * 16667);
    encoder->Encode(frame, &delta);
    ++n;
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(callback.bytes) / std::max<int64_t>(n, 1));
  encoder->Release();
}

void BM_OpenH264Encode720p(benchmark::State& state) {
  EncodeFrames(state, kVideoCodecH264, &CreateOpenH264Encoder);
}
void BM_Vp8Encode720p(benchmark::State& state) {
  EncodeFrames(state, kVideoCodecVP8, &CreateVp8Encoder);
}
BENCHMARK(BM_OpenH264Encode720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vp8Encode720p)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rtc

BENCHMARK_MAIN();

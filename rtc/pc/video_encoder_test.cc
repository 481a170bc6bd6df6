#include "rtc/pc/video_encoder.h"

#include <gtest/gtest.h>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <wels/codec_api.h>
#include <cstring>

#include "rtc/pc/pc_test_support.h"
#include "rtc/pc/software_encoder.h"

namespace rtc {
namespace {

class CollectingCallback : public EncodedImageCallback {
 public:
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
    frames.emplace_back(image.data(), image.data() + image.size());
    keys.push_back(image._frameType == VideoFrameType::kVideoFrameKey);
    widths.push_back(image._encodedWidth);
    EXPECT_TRUE(info);
    return Result(Result::OK);
  }
  void OnDroppedFrame(DropReason) override { ++dropped; }
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> keys;
  std::vector<uint32_t> widths;
  int dropped = 0;
};

VideoCodec MakeCodec(VideoCodecType type, int w, int h) {
  return test::MakeTestCodec(type, w, h, 500, 2000, 30);
}

// Decodes every frame with the library's own decoder; returns the decoded sizes.
std::vector<std::pair<int, int>> DecodeH264(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<std::pair<int, int>> sizes;
  ISVCDecoder* decoder = nullptr;
  EXPECT_EQ(WelsCreateDecoder(&decoder), 0);
  SDecodingParam param = {};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  EXPECT_EQ(decoder->Initialize(&param), 0);
  for (const auto& f : frames) {
    uint8_t* planes[3] = {};
    SBufferInfo info = {};
    decoder->DecodeFrameNoDelay(f.data(), static_cast<int>(f.size()), planes, &info);
    if (info.iBufferStatus == 1)
      sizes.push_back({info.UsrData.sSystemBuffer.iWidth, info.UsrData.sSystemBuffer.iHeight});
  }
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  return sizes;
}

std::vector<std::pair<int, int>> DecodeVp8(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<std::pair<int, int>> sizes;
  vpx_codec_ctx_t ctx;
  EXPECT_EQ(vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  for (const auto& f : frames) {
    if (vpx_codec_decode(&ctx, f.data(), static_cast<unsigned>(f.size()), nullptr, 0) !=
        VPX_CODEC_OK)
      continue;
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter))
      sizes.push_back({static_cast<int>(img->d_w), static_cast<int>(img->d_h)});
  }
  vpx_codec_destroy(&ctx);
  return sizes;
}

struct EncoderCase {
  const char* name;
  VideoCodecType type;
  std::unique_ptr<VideoEncoder> (*create)();
  std::vector<std::pair<int, int>> (*decode)(const std::vector<std::vector<uint8_t>>&);
};

class SoftwareEncoderTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(SoftwareEncoderTest, KeyFrameFirstDecodableKeyOnRequest) {
  auto encoder = GetParam().create();
  CollectingCallback callback;
  VideoFrame frame(test::MakeTestFrame(320, 240, 0), 0, 0);
  EXPECT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  VideoCodec bad = MakeCodec(GetParam().type, 8, 8);
  VideoEncoder::Settings settings(VideoEncoder::Capabilities(false), 1, 1200);
  EXPECT_EQ(encoder->InitEncode(&bad, settings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  VideoCodec codec = MakeCodec(GetParam().type, 320, 240);
  ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encoder->RegisterEncodeCompleteCallback(&callback), WEBRTC_VIDEO_CODEC_OK);
  SimulcastRateAllocator allocator(codec);
  encoder->SetRates(
      RateControlParameters(allocator.Allocate(VideoBitrateAllocationParameters(800000, 30)), 30));
  std::vector<VideoFrameType> delta = {VideoFrameType::kVideoFrameDelta};
  std::vector<VideoFrameType> key = {VideoFrameType::kVideoFrameKey};
  for (int i = 0; i < 20; ++i) {
    VideoFrame f(test::MakeTestFrame(320, 240, i), static_cast<uint32_t>(i * 3000), i * 33333);
    ASSERT_EQ(encoder->Encode(f, i == 12 ? &key : &delta), WEBRTC_VIDEO_CODEC_OK);
  }
  ASSERT_GE(callback.frames.size(), 15u);
  EXPECT_TRUE(callback.keys[0]);
  EXPECT_FALSE(callback.keys[1]);
  EXPECT_GE(std::count(callback.keys.begin(), callback.keys.end(), true), 2);
  EXPECT_EQ(callback.widths[0], 320u);
  auto sizes = GetParam().decode(callback.frames);
  ASSERT_EQ(sizes.size(), callback.frames.size());
  EXPECT_EQ(sizes.front(), std::make_pair(320, 240));
  EXPECT_FALSE(encoder->GetEncoderInfo().is_hardware_accelerated);
  // A frame of another size is scaled to the configured one.
  ASSERT_EQ(encoder->Encode(VideoFrame(test::MakeTestFrame(640, 480, 1), 90000, 1000000), &delta),
            WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(callback.widths.back(), 320u);
  // A zero bitrate pauses the encoder; it resumes with a key frame.
  encoder->SetRates(RateControlParameters(VideoBitrateAllocation(), 30));
  EXPECT_EQ(encoder->Encode(VideoFrame(test::MakeTestFrame(320, 240, 2), 93000, 1033000), &delta),
            WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  encoder->SetRates(
      RateControlParameters(allocator.Allocate(VideoBitrateAllocationParameters(800000, 30)), 30));
  ASSERT_EQ(encoder->Encode(VideoFrame(test::MakeTestFrame(320, 240, 3), 96000, 1066000), &delta),
            WEBRTC_VIDEO_CODEC_OK);
  EXPECT_TRUE(callback.keys.back());
  EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
}

// A scrolling texture the encoder can follow, over a band of fresh noise
// every frame: detail that costs bits at any quantizer.
std::shared_ptr<I420Buffer> MakeBusyFrame(int width, int height, int n) {
  auto buffer = I420Buffer::Create(width, height);
  uint32_t seed = static_cast<uint32_t>(n) * 747796405u + 1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint32_t u = (static_cast<uint32_t>(x + 3 * n) / 8 * 2654435761u) ^
                   (static_cast<uint32_t>(y) / 8 * 40503u);
      if (y < height / 16) {
        seed = seed * 1664525u + 1013904223u;
        u = seed;
      }
      buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(u >> 24);
    }
  std::fill_n(buffer->MutableDataU(), buffer->StrideU() * buffer->ChromaHeight(), 128);
  std::fill_n(buffer->MutableDataV(), buffer->StrideV() * buffer->ChromaHeight(), 128);
  return buffer;
}

// The send stream configures the encoder for up to 60 fps and then tells it
// the measured input rate: a 30 fps input must still get the whole target,
// not half of it.
TEST_P(SoftwareEncoderTest, SpendsTheTargetAtTheMeasuredFrameRate) {
  auto encoder = GetParam().create();
  CollectingCallback callback;
  VideoCodec codec = test::MakeTestCodec(GetParam().type, 320, 240, 400, 2000, 60);
  VideoEncoder::Settings settings(VideoEncoder::Capabilities(false), 1, 1200);
  ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encoder->RegisterEncodeCompleteCallback(&callback), WEBRTC_VIDEO_CODEC_OK);
  constexpr uint32_t kTargetBps = 400000;
  SimulcastRateAllocator allocator(codec);
  encoder->SetRates(RateControlParameters(
      allocator.Allocate(VideoBitrateAllocationParameters(kTargetBps, 30)), 30));
  std::vector<VideoFrameType> delta = {VideoFrameType::kVideoFrameDelta};
  constexpr int kFrames = 150;  // 5 s at 30 fps
  for (int i = 0; i < kFrames; ++i) {
    VideoFrame f(MakeBusyFrame(320, 240, i), static_cast<uint32_t>(i * 3000), i * 33333);
    ASSERT_GE(encoder->Encode(f, &delta), 0);
  }
  // The last 4 s, past the key frame and the rate control's settling.
  size_t bytes = 0;
  ASSERT_GT(callback.frames.size(), 30u);
  for (size_t i = callback.frames.size() - std::min<size_t>(callback.frames.size() - 1, 120);
       i < callback.frames.size(); ++i)
    bytes += callback.frames[i].size();
  const double bps = bytes * 8 / 4.0;
  EXPECT_GT(bps, 0.85 * kTargetBps) << GetParam().name;
  EXPECT_LT(bps, 1.3 * kTargetBps) << GetParam().name;
  EXPECT_GE(callback.frames.size(), static_cast<size_t>(kFrames * 9 / 10)) << "frames dropped";
}

// With frame skipping on, OpenH264 skips only when it is far over its rate:
// a 1080p60 stream at 4.6 Mbit/s, which the rate control holds, loses no
// frame; a cut to a rate the picture cannot be coded at skips frames.
TEST(OpenH264EncoderTest, SkipsFramesOnlyFarOverItsRate) {
  auto encoder = CreateOpenH264Encoder();
  CollectingCallback callback;
  VideoCodec codec = test::MakeTestCodec(kVideoCodecH264, 1920, 1080, 4608, 4608, 60);
  codec.H264()->frameDroppingOn = true;
  ASSERT_EQ(encoder->InitEncode(&codec,
                                VideoEncoder::Settings(VideoEncoder::Capabilities(false), 8, 1200)),
            WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encoder->RegisterEncodeCompleteCallback(&callback), WEBRTC_VIDEO_CODEC_OK);
  SimulcastRateAllocator allocator(codec);
  auto rates = [&](uint32_t bps) {
    encoder->SetRates(
        RateControlParameters(allocator.Allocate(VideoBitrateAllocationParameters(bps, 60)), 60));
  };
  rates(4608000);
  // A game's picture: a textured scene that scrolls by 6 pixels a frame.
  const int texture_width = 2 * 1920;
  std::vector<uint8_t> texture(size_t{1080} * texture_width);
  uint32_t seed = 1;
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < texture_width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const uint32_t block =
          (static_cast<uint32_t>(x / 16) * 2654435761u) ^ (static_cast<uint32_t>(y / 16) * 40503u);
      texture[static_cast<size_t>(y) * texture_width + x] =
          static_cast<uint8_t>((block & 0xff) / 2 + (seed >> 28));
    }
  auto picture = [&](int n) {
    auto buffer = I420Buffer::Create(1920, 1080);
    const int scroll = (n * 6) % 1920;
    for (int y = 0; y < 1080; ++y)
      std::memcpy(buffer->MutableDataY() + y * buffer->StrideY(),
                  &texture[static_cast<size_t>(y) * texture_width + scroll], 1920);
    std::fill_n(buffer->MutableDataU(), buffer->StrideU() * buffer->ChromaHeight(), 128);
    std::fill_n(buffer->MutableDataV(), buffer->StrideV() * buffer->ChromaHeight(), 128);
    return buffer;
  };
  std::vector<VideoFrameType> delta = {VideoFrameType::kVideoFrameDelta};
  int n = 0;
  auto encode = [&](int frames) {
    for (int i = 0; i < frames; ++i, ++n) {
      VideoFrame f(picture(n), static_cast<uint32_t>(n * 1500), n * 16667);
      ASSERT_GE(encoder->Encode(f, &delta), 0);
    }
  };
  encode(180);  // 3 s
  EXPECT_EQ(callback.dropped, 0);
  size_t bytes = 0;
  for (size_t i = 60; i < callback.frames.size(); ++i)
    bytes += callback.frames[i].size();
  const double bps = bytes * 8.0 / ((callback.frames.size() - 60) / 60.0);
  EXPECT_GT(bps, 0.8 * 4608000);
  EXPECT_LT(bps, 1.25 * 4608000);

  rates(100000);
  encode(120);
  EXPECT_GT(callback.dropped, 0);
  encoder->Release();
}

// Up to three threads for a large picture while the encoders' threads stay
// within half the cores; fewer as they fill up, one for small pictures.
// What an encoder gives back serves the next one.
TEST(EncoderThreadBudgetTest, ThreadsWhileHalfTheCoresLast) {
  ASSERT_EQ(EncoderThreadBudget::in_use(), 0);
  struct Step {
    int width, height, cores, threads;
  } steps[] = {{1280, 720, 16, 3}, {1920, 1080, 16, 3}, {1280, 720, 16, 2},
               {1280, 720, 16, 1}, {640, 480, 64, 1},   {1280, 720, 2, 1}};
  std::vector<int> taken;
  for (const Step& s : steps) {
    taken.push_back(EncoderThreadBudget::Take(s.width, s.height, s.cores));
    EXPECT_EQ(taken.back(), s.threads) << s.width << "x" << s.height << " on " << s.cores;
  }
  EXPECT_EQ(EncoderThreadBudget::in_use(), 11);
  EncoderThreadBudget::Give(taken[0]);
  EncoderThreadBudget::Give(taken[1]);
  // Five threads held on sixteen cores: room for three more.
  EXPECT_EQ(EncoderThreadBudget::Take(1280, 720, 16), 3);
  EncoderThreadBudget::Give(3);
  for (size_t i = 2; i < taken.size(); ++i)
    EncoderThreadBudget::Give(taken[i]);
  EXPECT_EQ(EncoderThreadBudget::Take(1280, 720, 4), 2);
  EncoderThreadBudget::Give(2);
  // A real encoder takes its threads at InitEncode and gives them back.
  {
    auto encoder = CreateVp8Encoder();
    VideoCodec codec = test::MakeTestCodec(kVideoCodecVP8, 1280, 720, 500, 2000, 30);
    ASSERT_EQ(encoder->InitEncode(
                  &codec, VideoEncoder::Settings(VideoEncoder::Capabilities(false), 8, 1200)),
              WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(EncoderThreadBudget::in_use(), 3);
    ASSERT_EQ(encoder->InitEncode(
                  &codec, VideoEncoder::Settings(VideoEncoder::Capabilities(false), 8, 1200)),
              WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(EncoderThreadBudget::in_use(), 3);
  }
  EXPECT_EQ(EncoderThreadBudget::in_use(), 0);
}

// Threads that take too long a frame are given back: the encoder starts
// again with one thread at the rates it had, with a key frame, and keeps it
// until the slow stretch has passed: after a calm wait on one thread it
// takes its threads again, with a key frame.
TEST_P(SoftwareEncoderTest, StrugglingThreadsFallBackToOneUntilACalmWait) {
  ASSERT_EQ(EncoderThreadBudget::in_use(), 0);
  SoftwareEncoder::SetStrugglingEncodeUsForTesting(0);  // every encode struggles
  auto encoder = GetParam().create();
  CollectingCallback callback;
  VideoCodec codec = test::MakeTestCodec(GetParam().type, 1280, 720, 400, 2000, 30);
  VideoEncoder::Settings settings(VideoEncoder::Capabilities(false), 8, 1200);
  ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encoder->RegisterEncodeCompleteCallback(&callback), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(EncoderThreadBudget::in_use(), 3);
  SimulcastRateAllocator allocator(codec);
  encoder->SetRates(
      RateControlParameters(allocator.Allocate(VideoBitrateAllocationParameters(400000, 30)), 30));
  std::vector<VideoFrameType> delta = {VideoFrameType::kVideoFrameDelta};
  for (int i = 0; i < 60; ++i) {
    VideoFrame f(MakeBusyFrame(1280, 720, i), static_cast<uint32_t>(i * 3000), i * 33333);
    ASSERT_GE(encoder->Encode(f, &delta), 0);
  }
  SoftwareEncoder::SetStrugglingEncodeUsForTesting(-1);
  EXPECT_EQ(EncoderThreadBudget::in_use(), 1);
  ASSERT_GE(callback.frames.size(), 40u);
  // A key frame at the start and one at the restart, after 30 frames.
  EXPECT_TRUE(callback.keys[0]);
  EXPECT_GE(std::count(callback.keys.begin() + 1, callback.keys.end(), true), 1);
  EXPECT_EQ(GetParam().decode(callback.frames).size(), callback.frames.size());
  // Re-initialising on a new size keeps the one thread.
  ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(EncoderThreadBudget::in_use(), 1);
  // Calm means every frame within the frame interval; at one frame a second
  // a loaded machine (sanitizers, every core busy) is calm as well.
  encoder->SetRates(
      RateControlParameters(allocator.Allocate(VideoBitrateAllocationParameters(400000, 1)), 1));
  const size_t keys_before = std::count(callback.keys.begin(), callback.keys.end(), true);
  SoftwareEncoder::SetCalmWaitUsForTesting(0);
  for (int i = 60; i < 92; ++i) {  // one calm window of frames on one thread, and one more
    VideoFrame f(MakeBusyFrame(1280, 720, i), static_cast<uint32_t>(i * 3000), i * 33333);
    ASSERT_GE(encoder->Encode(f, &delta), 0);
  }
  SoftwareEncoder::SetCalmWaitUsForTesting(-1);
  EXPECT_EQ(EncoderThreadBudget::in_use(), 3);
  EXPECT_GT(static_cast<size_t>(std::count(callback.keys.begin(), callback.keys.end(), true)),
            keys_before);
  EXPECT_EQ(GetParam().decode(callback.frames).size(), callback.frames.size());
  encoder->Release();
  EXPECT_EQ(EncoderThreadBudget::in_use(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Encoders,
    SoftwareEncoderTest,
    ::testing::Values(EncoderCase{"OpenH264", kVideoCodecH264, &CreateOpenH264Encoder, &DecodeH264},
                      EncoderCase{"libvpx", kVideoCodecVP8, &CreateVp8Encoder, &DecodeVp8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoEncoderFactoryTest, BuiltinFormatsAndEncoders) {
  auto factory = CreateBuiltinVideoEncoderFactory();
  auto formats = factory->GetSupportedFormats();
  ASSERT_EQ(formats.size(), 6u);
  EXPECT_EQ(formats[0].name, "VP8");
  EXPECT_EQ(formats[1].name, "VP9");
  EXPECT_EQ(formats[2].name, "H264");
  EXPECT_EQ(formats[2].parameters.at("profile-level-id"), "420033");
  EXPECT_EQ(formats[2].parameters.at("packetization-mode"), "1");
  EXPECT_EQ(
      factory->CreateVideoEncoder(SdpVideoFormat("h264"))->GetEncoderInfo().implementation_name,
      "OpenH264");
  EXPECT_EQ(
      factory->CreateVideoEncoder(SdpVideoFormat("Vp8"))->GetEncoderInfo().implementation_name,
      "libvpx");
  EXPECT_FALSE(factory->CreateVideoEncoder(SdpVideoFormat("VP9")));
  EXPECT_FALSE(factory->CreateVideoEncoder(SdpVideoFormat("AV1X")));
}

TEST(SimulcastRateAllocatorTest, SplitsTotals) {
  VideoCodec one = MakeCodec(kVideoCodecH264, 1280, 720);
  SimulcastRateAllocator a(one);
  EXPECT_EQ(a.Allocate({0, 30}).get_sum_bps(), 0u);                  // paused
  EXPECT_EQ(a.Allocate({10000, 30}).GetSpatialLayerSum(0), 30000u);  // minimum
  EXPECT_EQ(a.Allocate({900000, 30}).GetSpatialLayerSum(0), 900000u);
  EXPECT_EQ(a.Allocate({9000000, 30}).GetSpatialLayerSum(0), 2000000u);  // maximum
  EXPECT_EQ(SimulcastUtility::NumberOfSimulcastStreams(one), 1);

  VideoCodec three = one;
  three.numberOfSimulcastStreams = 3;
  unsigned mins[] = {50, 150, 600}, targets[] = {150, 500, 2500}, maxs[] = {200, 700, 2500};
  for (int i = 0; i < 3; ++i) {
    three.simulcastStream[i].minBitrate = mins[i];
    three.simulcastStream[i].targetBitrate = targets[i];
    three.simulcastStream[i].maxBitrate = maxs[i];
  }
  EXPECT_EQ(SimulcastUtility::NumberOfSimulcastStreams(three), 3);
  SimulcastRateAllocator b(three);
  auto low = b.Allocate({100000, 30});
  EXPECT_EQ(low.GetSpatialLayerSum(0), 100000u);
  EXPECT_FALSE(low.IsSpatialLayerUsed(1));
  auto mid = b.Allocate({800000, 30});
  EXPECT_EQ(mid.get_sum_bps(), 800000u);
  EXPECT_EQ(mid.GetSpatialLayerSum(0), 150000u);  // its target
  EXPECT_EQ(mid.GetSpatialLayerSum(1), 650000u);  // the rest, under its maximum
  EXPECT_FALSE(mid.IsSpatialLayerUsed(2));
  auto all = b.Allocate({5000000, 30});
  EXPECT_EQ(all.GetSpatialLayerSum(0), 150000u);
  EXPECT_EQ(all.GetSpatialLayerSum(1), 500000u);
  EXPECT_EQ(all.GetSpatialLayerSum(2), 2500000u);  // capped at its maximum
}

}  // namespace
}  // namespace rtc

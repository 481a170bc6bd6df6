#include "common/src/encoder/hardware_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "agent/media/main_log_capture.h"
#include "common/src/encoder/encoder_exception.h"
#include "common/src/encoder/fakes/fake_h264_source.h"
#include "common/src/encoder/h264_bitstream.h"
#include "common/src/encoder/hardware_clock.h"
#include "common/src/encoder/hardware_support.h"

namespace vesk {
namespace {

using webrtc::HardwareEncoder;
using webrtc::ResolutionStep;

// A session that records what the base asks of it.
class FakeSession : public webrtc::EncoderBase {
 public:
  FakeSession(uint32_t w, uint32_t h) : width(w), height(h) {}
  uint32_t GetWidth() override { return width; }
  uint32_t GetHeight() override { return height; }
  bool Reconfig(uint32_t fps, uint32_t bps, bool) override {
    reconfigs.push_back({fps, bps});
    return !refuse;
  }
  bool Reset(int32_t) override { return false; }
  bool Resize(uint32_t w, uint32_t h) override {
    resizes.push_back({w, h});
    if (refuse_resize)
      return false;
    width = w;
    height = h;
    return true;
  }
  uint32_t width;
  uint32_t height;
  bool refuse = false;
  bool refuse_resize = false;
  std::vector<std::pair<uint32_t, uint32_t>> reconfigs;
  std::vector<std::pair<uint32_t, uint32_t>> resizes;
};

// The base with fake sessions; each encode delivers the given bytes.
class BaseEncoder : public HardwareEncoder {
 public:
  explicit BaseEncoder(bool resize = true) : HardwareEncoder(resize) {}
  const char* Name() const override { return "test_h264"; }
  std::shared_ptr<webrtc::EncoderBase> CreateSession(const Context& settings) override {
    if (fail_sessions)
      return nullptr;
    auto session = std::make_shared<FakeSession>(settings.width, settings.height);
    sessions.push_back(session);
    return session;
  }
  int32_t Release() override {
    ClearStreams();
    ResetReports();
    return 0;
  }
  using HardwareEncoder::MarkFailed;

  bool fail_sessions = false;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<uint8_t> output = {0, 0, 0, 1, 0x65, 0x88};
  std::vector<bool> idr_seen;  // per encode: the session's IDR request
  int unusable_marks = 0;

 protected:
  bool EncodeOnSession(Context& context,
                       size_t,
                       const rtc::I420Buffer& input,
                       uint32_t,
                       StreamOutput* out) override {
    idr_seen.push_back(context.session->force_idr.exchange(false));
    out->parts.push_back({output.data(), output.size()});
    out->width = static_cast<uint32_t>(input.width());
    out->height = static_cast<uint32_t>(input.height());
    out->key = ClassifyH264Frame(output.data(), output.size()) == H264FrameKind::kKey;
    return true;
  }
  void MarkUnusable() override { ++unusable_marks; }
  const char* HistogramName() const override { return "Test.Event"; }
  const char* NativeBufferText() const override { return "Native buffer is null pointer."; }
  int PacketizationMode() const override { return 1; }
  rtc::Location EncodeLocation() const override { return {"test::Encode", "test_file", 7}; }
};

class RecordingCallback : public rtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const rtc::EncodedImage& image,
                        const rtc::CodecSpecificInfo* info) override {
    frames.push_back({image._frameType, image._encodedWidth, image._encodedHeight, image.qp_,
                      info->codecSpecific.H264.idr_frame, image.spatial_index_,
                      std::vector<uint8_t>(image.data(), image.data() + image.size())});
    return Result(Result::OK);
  }
  struct Frame {
    rtc::VideoFrameType type;
    uint32_t width, height;
    int qp;
    bool idr;
    int spatial;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> frames;
};

rtc::VideoCodec Codec(int w, int h, int start_kbps = 3500, uint32_t fps = 30) {
  rtc::VideoCodec codec;
  codec.codecType = rtc::kVideoCodecH264;
  codec.width = static_cast<uint16_t>(w);
  codec.height = static_cast<uint16_t>(h);
  codec.startBitrate = static_cast<unsigned>(start_kbps);
  codec.maxBitrate = 50000;
  codec.maxFramerate = fps;
  codec.qpMax = 51;
  return codec;
}

rtc::VideoCodec Simulcast2() {
  rtc::VideoCodec codec = Codec(1280, 720, 2000);
  codec.numberOfSimulcastStreams = 2;
  codec.simulcastStream[0] = {1280, 720, 30, 1, 3000, 1500, 300, 51, true};
  codec.simulcastStream[1] = {640, 360, 30, 1, 800, 500, 100, 51, true};
  return codec;
}

rtc::RateControlParameters Rates(uint32_t bps, double fps, size_t layer = 0) {
  rtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(layer, 0, bps);
  return rtc::RateControlParameters(allocation, fps);
}

rtc::VideoFrame Frame(int w, int h, uint32_t ts = 9000) {
  auto buffer = rtc::I420Buffer::Create(w, h);
  std::memset(buffer->MutableDataY(), 80, buffer->size());
  return rtc::VideoFrame(buffer, ts, 1000);
}

const rtc::VideoEncoder::Settings kSettings(rtc::VideoEncoder::Capabilities(false), 1, 1200);

int32_t Init(HardwareEncoder& encoder, const rtc::VideoCodec& codec) {
  return encoder.InitEncode(&codec, kSettings);
}

TEST(ResolutionLadderTest, RungsFollowTheFrameShape) {
  struct Case {
    uint32_t w, h;
    size_t rung;
    uint32_t rung_w, rung_h;
  } cases[] = {
      {1280, 720, 3, 1280, 720}, {1920, 1080, 0, 416, 234},  {1920, 960, 3, 1440, 720},
      {1920, 960, 0, 468, 234},  {2560, 1080, 3, 1280, 540}, {320, 240, 0, 312, 234},
      {0, 600, 6, 3840, 2160},   {1366, 768, 4, 1920, 1080}, {1000, 1000, 3, 720, 720},
  };
  for (const Case& c : cases) {
    BaseEncoder encoder;
    encoder.BuildResolutionTables(c.w, c.h);
    for (uint32_t fps : {30u, 60u}) {
      const auto ladder = encoder.ladder(fps);
      ASSERT_EQ(ladder.size(), 7u);
      EXPECT_EQ(ladder[c.rung].width, c.rung_w) << c.w << "x" << c.h << " rung " << c.rung;
      EXPECT_EQ(ladder[c.rung].height, c.rung_h) << c.w << "x" << c.h << " rung " << c.rung;
      EXPECT_EQ(ladder[c.rung].frame_rate, fps);
    }
  }
  // Upper bitrates: half a rung above the maximum, unbounded at the top.
  BaseEncoder encoder;
  encoder.BuildResolutionTables(1280, 720);
  const uint32_t upper30[] = {
      600000, 850000, 1900000, 3750000, 7500000, 16500000, ResolutionStep::kUnbounded};
  const uint32_t upper60[] = {
      600000, 850000, 1900000, 6000000, 11250000, 22500000, ResolutionStep::kUnbounded};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(encoder.ladder(30)[i].upper_bitrate, upper30[i]) << i;
    EXPECT_EQ(encoder.ladder(60)[i].upper_bitrate, upper60[i]) << i;
  }
  EXPECT_EQ(encoder.ladder(30)[3].ToString(),
            "{ 30fps, 1280,  720,  1500000,  3000000,  3750000 }");
  EXPECT_EQ(encoder.ladder(60)[6].ToString(),
            "{ 60fps, 3840, 2160, 18000000,        -,        - }");
}

TEST(HardwareEncoderTest, StepChoiceAndHysteresis) {
  test::MainLogCapture log;
  BaseEncoder encoder;
  ASSERT_EQ(Init(encoder, Codec(1920, 1080, 3500)), 0);
  auto& session = *encoder.sessions[0];
  auto* context = encoder.contexts()[0].get();
  struct Step {
    uint32_t bps;
    double fps;
    uint32_t w, h;
    uint32_t step_fps;
  } steps[] = {
      {3500000, 30, 1920, 1080, 30},  // the first choice goes by size alone
      {3000000, 30, 1280, 720, 30},   // not above rung 5's minimum
      {3750000, 30, 1280, 720, 30},   // up to rung 4's upper bitrate it stays
      {3750001, 30, 1920, 1080, 30}, {3750001, 44, 1920, 1080, 30},  // 41..44 fps keeps the ladder
      {3750001, 45, 1280, 720, 60},                                  // the 60 fps ladder
      {3750001, 41, 1280, 720, 60},  {3750001, 40, 1920, 1080, 30},  // back
      {1000, 30, 416, 234, 30},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(encoder.ApplyRates(Rates(s.bps, s.fps)));
    ASSERT_TRUE(encoder.AdjustResolution(1920, 1080, context));
    EXPECT_EQ(session.width, s.w) << s.bps << " " << s.fps;
    EXPECT_EQ(session.height, s.h) << s.bps << " " << s.fps;
    EXPECT_EQ(encoder.current_step().frame_rate, s.step_fps) << s.bps << " " << s.fps;
  }
  EXPECT_NE(log.Text().find("[ENCODER] webrtc::HardwareEncoder::AdjustResolution - [test_h264] "
                            "(0) 30 fps,  3000000 bps, QP:  0/51, Res: 1280x720  "
                            "{ 30fps, 1280,  720,  1500000,  3000000,  3750000 }"),
            std::string::npos)
      << log.Text();

  // A frame smaller than the first rung gets no step and keeps its size.
  BaseEncoder small;
  ASSERT_EQ(Init(small, Codec(320, 180, 300)), 0);
  ASSERT_TRUE(small.AdjustResolution(320, 180, small.contexts()[0].get()));
  EXPECT_TRUE(small.current_step().empty());
  EXPECT_TRUE(small.sessions[0]->resizes.empty());
  // 320x240 gets rung 1 scaled to its shape, which fits.
  BaseEncoder shaped;
  ASSERT_EQ(Init(shaped, Codec(320, 240, 300)), 0);
  ASSERT_TRUE(shaped.AdjustResolution(320, 240, shaped.contexts()[0].get()));
  EXPECT_EQ(shaped.sessions[0]->resizes, (std::vector<std::pair<uint32_t, uint32_t>>{{312, 234}}));

  // Resize off, or two simulcast streams: the configured size, no ladder.
  BaseEncoder fixed(false);
  ASSERT_EQ(Init(fixed, Codec(1920, 1080, 500)), 0);
  ASSERT_TRUE(fixed.AdjustResolution(1920, 1080, fixed.contexts()[0].get()));
  EXPECT_TRUE(fixed.sessions[0]->resizes.empty());
  EXPECT_TRUE(fixed.ladder(30).empty());
  BaseEncoder two;
  ASSERT_EQ(Init(two, Simulcast2()), 0);
  ASSERT_EQ(two.contexts().size(), 2u);
  EXPECT_EQ(two.contexts()[0]->width, 640) << "narrowest first";
  EXPECT_EQ(two.contexts()[0]->simulcast_index, 1);
  for (auto& c : two.contexts())
    ASSERT_TRUE(two.AdjustResolution(1280, 720, c.get()));
  for (auto& s : two.sessions)
    EXPECT_TRUE(s->resizes.empty());

  // Switching resize on picks a rung by size at the next frame, then by rate.
  fixed.SetEnableResize(true);
  ASSERT_TRUE(fixed.ApplyRates(Rates(500000, 30)));
  ASSERT_TRUE(fixed.AdjustResolution(1920, 1080, fixed.contexts()[0].get()));
  EXPECT_EQ(fixed.sessions[0]->width, 1920u);
  ASSERT_TRUE(fixed.AdjustResolution(1920, 1080, fixed.contexts()[0].get()));
  EXPECT_EQ(fixed.sessions[0]->width, 640u);
  EXPECT_FALSE(fixed.AdjustResolution(1920, 1080, nullptr));
}

// A refused size costs a whole new session on some runtimes: it is asked
// once, and again only when the wanted size changes. Odd sizes never reach
// a session.
TEST(HardwareEncoderTest, RefusedSizesAreNotAskedAgainAndSizesAreEven) {
  test::MainLogCapture log;
  BaseEncoder encoder;
  ASSERT_EQ(Init(encoder, Codec(1920, 1080, 3500)), 0);
  auto& session = *encoder.sessions[0];
  auto* context = encoder.contexts()[0].get();
  ASSERT_TRUE(encoder.ApplyRates(Rates(3000000, 30)));
  ASSERT_TRUE(encoder.AdjustResolution(1920, 1080, context));  // by size: 1920x1080
  session.refuse_resize = true;
  session.resizes.clear();
  for (int frame = 0; frame < 30; ++frame)
    ASSERT_TRUE(encoder.AdjustResolution(1920, 1080, context));
  EXPECT_EQ(session.resizes, (std::vector<std::pair<uint32_t, uint32_t>>{{1280, 720}}));
  const std::string line = "Res: 1280x720";
  size_t lines = 0;
  for (size_t at = log.Text().find(line); at != std::string::npos;
       at = log.Text().find(line, at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  // Another wanted size is asked; once the session takes a size, a later
  // refusal of the first size is asked anew.
  ASSERT_TRUE(encoder.ApplyRates(Rates(1000000, 30)));
  ASSERT_TRUE(encoder.AdjustResolution(1920, 1080, context));
  EXPECT_EQ(session.resizes.back(), std::make_pair(800u, 450u));
  session.refuse_resize = false;
  ASSERT_TRUE(encoder.ApplyRates(Rates(3000000, 30)));
  ASSERT_TRUE(encoder.AdjustResolution(1920, 1080, context));
  EXPECT_EQ(session.width, 1280u);
  EXPECT_EQ(session.resizes.size(), 3u);

  // Odd picture sizes: the session gets the even size below, and the
  // picture's top-left part is what it encodes.
  BaseEncoder odd(false);
  ASSERT_EQ(Init(odd, Codec(321, 181, 300)), 0);
  odd.SetEnableResize(true);
  auto* odd_context = odd.contexts()[0].get();
  ASSERT_TRUE(odd.AdjustResolution(321, 181, odd_context));
  EXPECT_EQ(odd.sessions[0]->resizes, (std::vector<std::pair<uint32_t, uint32_t>>{{320, 180}}));
  auto picture = rtc::I420Buffer::Create(321, 181);
  for (int y = 0; y < 181; ++y)
    for (int x = 0; x < 321; ++x)
      picture->MutableDataY()[y * picture->StrideY() + x] = static_cast<uint8_t>(x + y);
  const auto encoded = odd.ScaleToSession(odd_context, picture);
  ASSERT_EQ(encoded->width(), 320);
  ASSERT_EQ(encoded->height(), 180);
  for (int y = 0; y < 180; y += 37)
    for (int x = 0; x < 320; x += 41)
      EXPECT_EQ(encoded->DataY()[y * encoded->StrideY() + x], static_cast<uint8_t>(x + y))
          << x << "," << y;
}

TEST(HardwareEncoderTest, RatesPauseResumeAndRefusal) {
  BaseEncoder encoder;
  ASSERT_EQ(Init(encoder, Simulcast2()), 0);
  auto narrow = encoder.contexts()[0];  // simulcast index 1
  auto wide = encoder.contexts()[1];
  // InitEncode applied the start rates through the allocator.
  EXPECT_FALSE(encoder.sessions[0]->reconfigs.empty());

  EXPECT_FALSE(encoder.ApplyRates(Rates(1000000, 0.9)));
  EXPECT_TRUE(narrow->sending);

  EXPECT_TRUE(encoder.ApplyRates(rtc::RateControlParameters(rtc::VideoBitrateAllocation(), 30)));
  EXPECT_FALSE(narrow->sending);
  EXPECT_FALSE(wide->sending);
  rtc::VideoBitrateAllocation both;
  both.SetBitrate(0, 0, 1500000);
  both.SetBitrate(1, 0, 500000);
  EXPECT_TRUE(encoder.ApplyRates(rtc::RateControlParameters(both, 29.7)));
  EXPECT_TRUE(narrow->sending && wide->sending);
  EXPECT_TRUE(narrow->key_frame_request && wide->key_frame_request);
  EXPECT_EQ(narrow->target_bitrate, 500000u);
  EXPECT_EQ(wide->target_bitrate, 1500000u);
  EXPECT_EQ(wide->frame_rate, 29u);

  // The second session refuses: false, and the first keeps its new rates.
  encoder.sessions[1]->refuse = true;
  both.SetBitrate(0, 0, 1600000);
  both.SetBitrate(1, 0, 600000);
  EXPECT_FALSE(encoder.ApplyRates(rtc::RateControlParameters(both, 30)));
  EXPECT_EQ(encoder.sessions[0]->reconfigs.back(), (std::pair<uint32_t, uint32_t>{30, 600000}));

  // A stream without bitrate stops; the other goes on.
  encoder.sessions[1]->refuse = false;
  EXPECT_TRUE(encoder.ApplyRates(Rates(900000, 30, 1)));
  EXPECT_TRUE(narrow->sending);
  EXPECT_FALSE(wide->sending);
}

TEST(HardwareEncoderTest, PacketLossRuleAndForceIdrSurvivesInitEncode) {
  uint32_t now = 5000;
  SetHwClockForTesting([&] { return now; });
  BaseEncoder encoder;
  encoder.SetUseForceIdr(true);  // set before the first InitEncode, as the Conductor does
  ASSERT_EQ(Init(encoder, Codec(640, 360, 800)), 0);
  EXPECT_TRUE(encoder.use_force_idr());
  encoder.OnPacketLossRateUpdate(0.0f);
  EXPECT_FALSE(encoder.key_frame_requested());
  int requests = 0;
  for (int i = 0; i < 8; ++i, now += 500) {
    encoder.OnPacketLossRateUpdate(0.1f);
    if (encoder.key_frame_requested()) {
      ++requests;
      RecordingCallback callback;
      encoder.RegisterEncodeCompleteCallback(&callback);
      ASSERT_EQ(encoder.Encode(Frame(640, 360), nullptr), 0);  // takes the request
      EXPECT_TRUE(encoder.idr_seen.back());
    }
  }
  // 500 ms apart over 4 s: more than 1000 ms must pass between requests.
  EXPECT_EQ(requests, 3);
  // Without the switch the rule only moves its time.
  encoder.SetUseForceIdr(false);
  now += 2000;
  encoder.OnPacketLossRateUpdate(0.5f);
  EXPECT_FALSE(encoder.key_frame_requested());
  SetHwClockForTesting(nullptr);
}

TEST(HardwareEncoderTest, InitEncodeChecksAndEvents) {
  ResetEncoderEventsForTesting();
  struct Case {
    rtc::VideoCodecType type;
    uint32_t fps;
    int w;
    int32_t expected;
  } cases[] = {
      {rtc::kVideoCodecVP8, 30, 640, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
      {rtc::kVideoCodecH264, 0, 640, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
      {rtc::kVideoCodecH264, 30, 0, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
  };
  for (const Case& c : cases) {
    BaseEncoder encoder;
    rtc::VideoCodec codec = Codec(c.w, 360);
    codec.codecType = c.type;
    codec.maxFramerate = c.fps;
    EXPECT_EQ(encoder.InitEncode(&codec, kSettings), c.expected);
    EXPECT_EQ(encoder.unusable_marks, 1);
    encoder.MarkFailed();  // once per Release cycle in the histogram
  }
  EXPECT_EQ(EncoderEventCount("Test.Event", 1), 3);
  BaseEncoder encoder;
  EXPECT_EQ(encoder.InitEncode(nullptr, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  encoder.fail_sessions = true;
  EXPECT_EQ(Init(encoder, Codec(640, 360)), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_TRUE(encoder.contexts().empty());
  encoder.fail_sessions = false;
  EXPECT_EQ(Init(encoder, Codec(640, 360)), 0);
  EXPECT_EQ(Init(encoder, Codec(640, 360)), 0);
  EXPECT_EQ(EncoderEventCount("Test.Event", 0), 3 + 4);
  const auto info = encoder.GetEncoderInfo();
  EXPECT_EQ(info.implementation_name, "test_h264");
  EXPECT_TRUE(info.is_hardware_accelerated);
  EXPECT_TRUE(info.supports_simulcast);
  EXPECT_FALSE(info.has_internal_source);
  EXPECT_FALSE(info.scaling_settings.thresholds.has_value());
}

TEST(HardwareEncoderTest, EncodeLoopSkipsForcesScalesAndDelivers) {
  BaseEncoder encoder(false);
  // Without contexts or callback the encode step throws and marks failure.
  try {
    encoder.Encode(Frame(64, 64), nullptr);
    FAIL();
  } catch (const webrtc::EncoderException& e) {
    EXPECT_EQ(e.message(), "Invalid Contexts");
    EXPECT_EQ(e.LocationText(), "test::Encode@test_file:7");
  }
  ASSERT_EQ(Init(encoder, Simulcast2()), 0);
  try {
    encoder.Encode(Frame(1280, 720), nullptr);
    FAIL();
  } catch (const webrtc::EncoderException& e) {
    EXPECT_EQ(e.message(),
              "Callback function has not been set with RegisterEncodeCompleteCallback()");
  }
  EXPECT_EQ(encoder.unusable_marks, 2);
  RecordingCallback callback;
  encoder.RegisterEncodeCompleteCallback(&callback);
  rtc::VideoBitrateAllocation both;
  both.SetBitrate(0, 0, 1500000);
  both.SetBitrate(1, 0, 500000);
  ASSERT_TRUE(encoder.ApplyRates(rtc::RateControlParameters(both, 30)));
  for (auto& c : encoder.contexts())
    c->key_frame_request = false;

  // Entries are read at the simulcast index: stream 1 (the narrow one) skipped.
  std::vector<rtc::VideoFrameType> types = {rtc::VideoFrameType::kVideoFrameKey,
                                            rtc::VideoFrameType::kEmptyFrame};
  encoder.output = {0, 0, 1, 0x41, 0x9a};  // a non-IDR slice
  ASSERT_EQ(encoder.Encode(Frame(1280, 720, 1234), &types), 0);
  ASSERT_EQ(callback.frames.size(), 1u);
  EXPECT_EQ(callback.frames[0].spatial, 0);
  EXPECT_EQ(callback.frames[0].width, 1280u);
  EXPECT_EQ(callback.frames[0].type, rtc::VideoFrameType::kVideoFrameDelta);
  EXPECT_EQ(encoder.idr_seen, std::vector<bool>{true}) << "key entry forces one IDR";
  EXPECT_EQ(callback.frames[0].bytes, encoder.output);
  EXPECT_EQ(callback.frames[0].qp, -1) << "no parameter sets: no QP";

  // Both streams: the narrow one gets the frame scaled to its session.
  encoder.output = {0, 0, 0, 1, 0x65, 0x88, 0x80};
  ASSERT_EQ(encoder.Encode(Frame(1280, 720), nullptr), 0);
  ASSERT_EQ(callback.frames.size(), 3u);
  EXPECT_EQ(callback.frames[1].width, 640u);
  EXPECT_EQ(callback.frames[1].height, 360u);
  EXPECT_EQ(callback.frames[1].spatial, 1);
  EXPECT_TRUE(callback.frames[2].idr);
  EXPECT_EQ(encoder.idr_seen, (std::vector<bool>{true, false, false}));

  // A null buffer is the native case.
  try {
    encoder.Encode(rtc::VideoFrame(), nullptr);
    FAIL();
  } catch (const webrtc::EncoderException& e) {
    EXPECT_EQ(e.message(), "Native buffer is null pointer.");
  }
}

TEST(HardwareEncoderTest, SetEnableResizeFromAnotherThreadWhileEncoding) {
  BaseEncoder encoder;
  ASSERT_EQ(Init(encoder, Codec(1920, 1080, 3500)), 0);
  RecordingCallback callback;
  encoder.RegisterEncodeCompleteCallback(&callback);
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    for (int i = 0; !stop.load(); ++i)
      encoder.SetEnableResize(i % 2 == 0);
  });
  for (int i = 0; i < 200; ++i) {
    encoder.ApplyRates(Rates(i % 2 ? 3000000 : 800000, 30));
    ASSERT_EQ(encoder.Encode(Frame(1920, 1080), nullptr), 0);
  }
  stop = true;
  ui.join();
  EXPECT_EQ(callback.frames.size(), 200u);
}

TEST(H264BitstreamTest, NalUnitsAndFrameKinds) {
  struct Case {
    std::vector<uint8_t> bytes;
    H264FrameKind kind;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}, H264FrameKind::kKey},
      {{0, 0, 0, 1, 0x65, 0x88}, H264FrameKind::kKey},
      {{0, 0, 1, 0x41, 0x9a}, H264FrameKind::kDelta},
      {{0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65, 0x88}, H264FrameKind::kKey},  // SEI first
      {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x41, 0x9a}, H264FrameKind::kDelta},   // AUD first
      {{0, 0, 0, 1, 0x06, 0x05}, H264FrameKind::kNone},
      {{0, 0, 1}, H264FrameKind::kNone},
      {{0x65, 0x88}, H264FrameKind::kNone},  // no start code
      {{}, H264FrameKind::kNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyH264Frame(c.bytes.data(), c.bytes.size()), c.kind) << c.bytes.size();
  const std::vector<uint8_t> two = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x68, 0xce};
  const auto nals = FindH264Nals(two.data(), two.size());
  ASSERT_EQ(nals.size(), 2u);
  EXPECT_EQ(nals[0].offset, 4u);
  EXPECT_EQ(nals[0].size, 2u) << "the next start code's zeros are not part of the unit";
  EXPECT_EQ(nals[1].type, 8);
  EXPECT_EQ(nals[1].size, 2u);
}

// Frames encoded by OpenH264 at a fixed QP: the parser reads that QP from
// every frame, key and delta, and nothing from truncated or garbage input.
TEST(H264BitstreamTest, SliceQpOfRealStreams) {
  for (int qp : {18, 30, 41}) {
    fake::FakeH264Source source(qp);
    H264BitstreamParser parser;
    auto picture = rtc::I420Buffer::Create(160, 96);
    for (int n = 0; n < 4; ++n) {
      for (size_t i = 0; i < picture->size(); ++i)
        picture->MutableDataY()[i] = static_cast<uint8_t>(i * 7 + n * 13);
      const std::vector<uint8_t> bytes = source.Encode(picture->DataY(), 160, 96, false);
      ASSERT_FALSE(bytes.empty());
      parser.ParseBitstream(bytes.data(), bytes.size());
      ASSERT_TRUE(parser.GetLastSliceQp().has_value()) << "qp " << qp << " frame " << n;
      EXPECT_EQ(*parser.GetLastSliceQp(), qp) << "frame " << n;
      EXPECT_EQ(ClassifyH264Frame(bytes.data(), bytes.size()),
                n == 0 ? H264FrameKind::kKey : H264FrameKind::kDelta);
      // Truncated: never a wrong QP, never a crash.
      for (size_t cut = 0; cut < bytes.size(); cut += 3) {
        H264BitstreamParser fresh;
        fresh.ParseBitstream(bytes.data(), cut);
        if (fresh.GetLastSliceQp()) {
          EXPECT_EQ(*fresh.GetLastSliceQp(), qp);
        }
      }
    }
  }
  H264BitstreamParser parser;
  const std::vector<uint8_t> garbage = {0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0, 0, 1, 0x41};
  parser.ParseBitstream(garbage.data(), garbage.size());
  EXPECT_FALSE(parser.GetLastSliceQp().has_value());
}

}  // namespace
}  // namespace vesk

#include "common/src/encoder/encoder_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/src/config_values.h"
#include "common/src/encoder/encoder_enums.h"
#include "common/src/encoder/encoder_exception.h"
#include "common/src/encoder/encoder_health.h"
#include "common/src/encoder/external_encoder_factory.h"
#include "common/src/encoder/hardware_encoder.h"
#include "common/src/encoder/hardware_support.h"
#include "common/src/encoder/test_hardware_encoder.h"
#include "common/src/logger.h"
#include "common/src/viewer_requests.h"

namespace vesk {
namespace {

using webrtc::EncoderAdapter;

// What one fake hardware encoder family does and how often it was used.
struct FakeHardware {
  std::string name;
  void (*mark_unusable)() = nullptr;
  bool supported = true;
  int32_t init_result = WEBRTC_VIDEO_CODEC_OK;
  bool clears_flag_on_failure = true;  // as the real encoders do
  int32_t encode_result = WEBRTC_VIDEO_CODEC_OK;
  enum class Throw { kNothing, kEncoderException, kOther } encode_throws = Throw::kNothing;
  int created = 0;
  int init_calls = 0;
  float last_loss = -1;
  std::vector<bool> key_asked;  // per encode: a key frame was asked for
};

class FakeHardwareEncoder : public test::TestHardwareEncoder {
 public:
  explicit FakeHardwareEncoder(FakeHardware* state)
      : TestHardwareEncoder(state->name), state_(state) {
    ++state_->created;
  }
  int32_t InitEncode(const rtc::VideoCodec*, const Settings&) override {
    ++state_->init_calls;
    if (state_->init_result < 0 && state_->clears_flag_on_failure)
      state_->mark_unusable();
    return state_->init_result;
  }
  int32_t Encode(const rtc::VideoFrame&,
                 const std::vector<rtc::VideoFrameType>* frame_types) override {
    state_->key_asked.push_back(frame_types && !frame_types->empty() &&
                                (*frame_types)[0] == rtc::VideoFrameType::kVideoFrameKey);
    switch (state_->encode_throws) {
      case FakeHardware::Throw::kEncoderException:
        throw webrtc::EncoderException("Invalid Contexts",
                                       rtc::Location{"webrtc::NvEncoderH264::Encode", "nv.cc", 12});
      case FakeHardware::Throw::kOther:
        throw std::runtime_error("odd");
      case FakeHardware::Throw::kNothing:
        break;
    }
    return state_->encode_result;
  }
  bool ApplyRates(const rtc::RateControlParameters& parameters) override {
    return parameters.framerate_fps >= 1.0;
  }
  void SetEnableResize(bool) override {}
  void SetUseForceIdr(bool) override {}
  void OnPacketLossRateUpdate(float rate) override { state_->last_loss = rate; }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = state_->name;
    info.is_hardware_accelerated = true;
    return info;
  }

 private:
  FakeHardware* state_;
};

HardwareEncoderProvider ProviderFor(FakeHardware* state) {
  HardwareEncoderProvider provider;
  provider.is_supported = [state](int* reason) {
    if (reason)
      *reason = state->supported ? ERR_SUCCESS : ERR_DEVICE_NOT_FOUND;
    return state->supported;
  };
  provider.create = [state](const rtc::SdpVideoFormat&, const EncoderSwitches&) {
    return std::make_unique<FakeHardwareEncoder>(state);
  };
  return provider;
}

class RecordingObserver : public webrtc::ExternalEncoderObserver {
 public:
  void OnEncoderCreated(std::shared_ptr<rtc::VideoEncoder> encoder) override {
    names.push_back(encoder->GetEncoderInfo().implementation_name);
    last = encoder;
  }
  void OnPacketLossRateUpdate(float rate) override { losses.push_back(rate); }
  std::vector<std::string> names;
  std::vector<float> losses;
  std::weak_ptr<rtc::VideoEncoder> last;
};

class CountingCallback : public rtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const rtc::EncodedImage&, const rtc::CodecSpecificInfo*) override {
    ++frames;
    return Result(Result::OK);
  }
  int frames = 0;
};

rtc::VideoCodec MakeCodec(rtc::VideoCodecType type, int width, int height) {
  rtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.startBitrate = 500;
  codec.minBitrate = 30;
  codec.maxBitrate = 2000;
  codec.maxFramerate = 30;
  codec.qpMax = 51;
  codec.numberOfSimulcastStreams = 1;
  return codec;
}

rtc::VideoFrame MakeFrame(int width, int height, int n) {
  auto buffer = rtc::I420Buffer::Create(width, height);
  std::memset(buffer->MutableDataY(), 16 + n * 7, buffer->StrideY() * height);
  std::memset(buffer->MutableDataU(), 128, buffer->StrideU() * buffer->ChromaHeight());
  std::memset(buffer->MutableDataV(), 128, buffer->StrideV() * buffer->ChromaHeight());
  return rtc::VideoFrame(buffer, static_cast<uint32_t>(n * 3000), n * 33333);
}

const rtc::VideoEncoder::Settings kSettings(rtc::VideoEncoder::Capabilities(false), 1, 1200);

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    ++count;
  return count;
}

class EncoderAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("encoder_adapter_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    LoggerConfig config;
    config.directory = dir_.string() + "/";
    config.encrypt = false;
    config.mac_text = [] { return std::string("00:11:22:33:44:55"); };
    config.now_ms = [] { return int64_t{0}; };
    MainLog().SetConfig(config);
    ASSERT_TRUE(MainLog().Open(false));
    ResetEncoderHealthForTesting();
    nvenc_.name = "nvenc_h264";
    nvenc_.mark_unusable = &MarkNvEncUnusable;
    qsv_.name = "qsv_h264";
    qsv_.mark_unusable = &MarkQsvEncUnusable;
    SetNvEncProvider(ProviderFor(&nvenc_));
    SetQsvEncProvider(ProviderFor(&qsv_));
    all_hardware_.hardware_wanted = true;
    all_hardware_.nvenc_enabled = true;
    all_hardware_.qsv_enabled = true;
  }
  void TearDown() override {
    SetNvEncProvider({});
    SetQsvEncProvider({});
    ResetEncoderHealthForTesting();
    MainLog().Close();
    std::filesystem::remove_all(dir_);
  }
  std::string Log() {
    MainLog().Reopen();
    std::ifstream in(MainLog().file_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::unique_ptr<EncoderAdapter> MakeAdapter(const std::string& format, EncoderSwitches switches) {
    return std::make_unique<EncoderAdapter>(builtin_, rtc::SdpVideoFormat(format), switches,
                                            &observer_);
  }

  std::filesystem::path dir_;
  FakeHardware nvenc_;
  FakeHardware qsv_;
  EncoderSwitches all_hardware_;
  RecordingObserver observer_;
  std::shared_ptr<rtc::VideoEncoderFactory> builtin_ = rtc::CreateBuiltinVideoEncoderFactory();
};

TEST(ImplementationTypeTest, Tables) {
  struct Case {
    const char* name;
    int codec;
    int encoder;
  } cases[] = {
      {"libvpx", 0, 0},   {"OpenH264", 1, 1},  {"nvenc_h264", 1, 2},   {"nvenc_hevc", 2, 2},
      {"qsv_h264", 1, 3}, {"qsv_hevc", 2, 3},  {"NVENC_H264", -1, -1}, {"openh264", -1, -1},
      {"", -1, -1},       {"unknown", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImplementationCodecType(c.name), c.codec) << c.name;
    EXPECT_EQ(ImplementationEncoderType(c.name), c.encoder) << c.name;
  }
}

TEST(EncoderEnumsTest, PrintedNames) {
  EXPECT_EQ(EnumToString(ERR_UNKNOWN), "ENCODER_ERROR_REASON::ERR_UNKNOWN (-1)");
  EXPECT_EQ(EnumToString(ERR_UNSUPPORTED_FEATURE),
            "ENCODER_ERROR_REASON::ERR_UNSUPPORTED_FEATURE (-11)");
  EXPECT_EQ(EnumToString<ENCODER_ERROR_REASON>(-12), "-12");
  EXPECT_EQ(EnumToString(REASON::NO_OUTPUT), "REASON::NO_OUTPUT (1)");
  EXPECT_EQ(EnumToString(REASON::FAILED_MAP), "REASON::FAILED_MAP (-8)");
  EXPECT_EQ(EnumToString<REASON>(2), "2");
  std::ostringstream out;
  out << ERR_MODULE_NOT_FOUND;
  EXPECT_EQ(out.str(), "ENCODER_ERROR_REASON::ERR_MODULE_NOT_FOUND (-2)");
}

TEST(EncoderSwitchesTest, FromSettingsAndViewerRequests) {
  struct Case {
    bool setting_hw;
    bool viewer_hw;
    int degradation;
    bool hardware_wanted;
    bool resize_allowed;
  } cases[] = {
      {false, false, 1, false, true},  {true, false, 1, true, true}, {false, true, 0, true, true},
      {false, false, 2, false, false}, {true, true, 3, true, true},
  };
  for (const Case& c : cases) {
    AgentSettings settings;
    settings.enable_hardware_encoding = c.setting_hw;
    settings.degradation_preference = c.degradation;
    settings.enable_nvenc = true;
    settings.enable_qsvenc = false;
    settings.enable_h265 = true;
    ViewerRequests requests;
    requests.hardware_encoding = c.viewer_hw;
    const EncoderSwitches s = MakeEncoderSwitches(settings, requests);
    EXPECT_EQ(s.hardware_wanted, c.hardware_wanted);
    EXPECT_EQ(s.resize_allowed, c.resize_allowed);
    EXPECT_TRUE(s.nvenc_enabled);
    EXPECT_FALSE(s.qsv_enabled);
    EXPECT_TRUE(s.h265_enabled);
    EXPECT_EQ(s.input_texture_format, 28);
  }
}

TEST(HardwareSupportTest, NotSupportedWithoutAHardwareEncoder) {
  SetNvEncProvider({});
  SetQsvEncProvider({});
  int reason = 0;
  EXPECT_FALSE(NvEncIsSupported(&reason));
  EXPECT_EQ(reason, ERR_MODULE_NOT_FOUND);
  reason = 0;
  EXPECT_FALSE(QsvEncIsSupported(&reason));
  EXPECT_EQ(reason, ERR_MODULE_NOT_FOUND);
  EXPECT_FALSE(NvEncIsSupported(nullptr));
  EXPECT_EQ(CreateNvEncoderH264(rtc::SdpVideoFormat("H264"), EncoderSwitches()), nullptr);
  EXPECT_EQ(CreateQsvEncoderH264(rtc::SdpVideoFormat("H264"), EncoderSwitches()), nullptr);
}

// The built-in list with an odd spelling of VP9, which is not removed.
class ListFactory : public rtc::VideoEncoderFactory, public rtc::VideoDecoderFactory {
 public:
  std::vector<rtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {rtc::SdpVideoFormat("VP8"), rtc::SdpVideoFormat("VP9", {{"profile-id", "0"}}),
            rtc::SdpVideoFormat("vp9"), rtc::SdpVideoFormat("H264", {{"packetization-mode", "1"}}),
            rtc::SdpVideoFormat("VP9"), rtc::SdpVideoFormat("AV1X")};
  }
  std::unique_ptr<rtc::VideoEncoder> CreateVideoEncoder(const rtc::SdpVideoFormat&) override {
    return nullptr;
  }
};

TEST(ExternalFactoryTest, FormatsWithoutExactVp9) {
  const std::vector<rtc::SdpVideoFormat> expected = {
      rtc::SdpVideoFormat("VP8"), rtc::SdpVideoFormat("vp9"),
      rtc::SdpVideoFormat("H264", {{"packetization-mode", "1"}}), rtc::SdpVideoFormat("AV1X")};
  auto list = std::make_shared<ListFactory>();
  for (bool h265 : {false, true}) {
    EncoderSwitches switches;
    switches.h265_enabled = h265;
    webrtc::ExternalEncoderFactory encoders(list, switches, nullptr);
    EXPECT_EQ(encoders.GetSupportedFormats(), expected) << h265;
    webrtc::ExternalDecoderFactory decoders(list, h265);
    EXPECT_EQ(decoders.GetSupportedFormats(), expected) << h265;
    EXPECT_EQ(decoders.CreateVideoDecoder(rtc::SdpVideoFormat("VP8")), nullptr);
  }
  // The real built-in lists: VP8 and the four H.264 variants stay.
  webrtc::ExternalEncoderFactory builtin(rtc::CreateBuiltinVideoEncoderFactory(), EncoderSwitches(),
                                         nullptr);
  const auto formats = builtin.GetSupportedFormats();
  EXPECT_EQ(std::count_if(formats.begin(), formats.end(),
                          [](const rtc::SdpVideoFormat& f) { return f.name == "VP9"; }),
            0);
  EXPECT_EQ(std::count_if(formats.begin(), formats.end(),
                          [](const rtc::SdpVideoFormat& f) { return f.name == "H264"; }),
            rtc::H264EncoderIsSupported() ? 4 : 0);
  EXPECT_EQ(formats.front().name, "VP8");
}

TEST_F(EncoderAdapterTest, SoftwareEncodersForEverySpellingAndNoneForOtherFormats) {
  SetNvEncProvider({});
  SetQsvEncProvider({});
  struct Case {
    const char* format;
    const char* implementation;  // null: no encoder
  } cases[] = {
      {"H264", "OpenH264"}, {"h264", "OpenH264"}, {"VP8", "libvpx"},
      {"Vp8", "libvpx"},    {"AV1X", nullptr},    {"VP9", nullptr},
  };
  webrtc::ExternalEncoderFactory factory(builtin_, all_hardware_, &observer_);
  for (const Case& c : cases) {
    observer_.names.clear();
    auto encoder = factory.CreateVideoEncoder(rtc::SdpVideoFormat(c.format));
    ASSERT_TRUE(encoder) << c.format;  // always an adapter
    auto* adapter = static_cast<EncoderAdapter*>(encoder.get());
    if (c.implementation) {
      EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, c.implementation);
      EXPECT_EQ(observer_.names, std::vector<std::string>{c.implementation});
      EXPECT_FALSE(adapter->hardware_wanted()) << c.format;
      EXPECT_NE(Log().find(std::string("[ENCODER] webrtc::EncoderAdapter::CreateEncoder - [") +
                           c.implementation + "] Success."),
                std::string::npos);
    } else {
      EXPECT_TRUE(observer_.names.empty());
      EXPECT_TRUE(adapter->hardware_wanted()) << "other formats leave the switch alone";
      EXPECT_NE(Log().find(std::string("[ENCODER] webrtc::EncoderAdapter::CreateEncoder - [") +
                           c.format + "] Failed."),
                std::string::npos);
      rtc::VideoCodec codec = MakeCodec(rtc::kVideoCodecGeneric, 320, 240);
      CountingCallback callback;
      EXPECT_EQ(encoder->RegisterEncodeCompleteCallback(&callback),
                WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
      EXPECT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
      EXPECT_EQ(encoder->Encode(MakeFrame(320, 240, 0), nullptr),
                WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
      EXPECT_EQ(encoder->Release(), WEBRTC_VIDEO_CODEC_OK);
      encoder->SetRates(rtc::RateControlParameters());
      encoder->OnPacketLossRateUpdate(0.5f);
      EXPECT_TRUE(observer_.losses.empty());
      EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "unknown");
    }
  }
  EXPECT_EQ(nvenc_.created + qsv_.created, 0);
}

TEST_F(EncoderAdapterTest, HardwareNotWantedAlwaysUsesOpenH264) {
  EncoderSwitches switches = all_hardware_;
  switches.hardware_wanted = false;
  auto adapter = MakeAdapter("H264", switches);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "OpenH264");
  EXPECT_EQ(nvenc_.created + qsv_.created, 0);
  // Hardware wanted but switched off in the settings, or not supported.
  switches.hardware_wanted = true;
  switches.nvenc_enabled = false;
  qsv_.supported = false;
  adapter = MakeAdapter("H264", switches);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "OpenH264");
  EXPECT_FALSE(adapter->hardware_wanted());
  EXPECT_EQ(nvenc_.created + qsv_.created, 0);
}

TEST_F(EncoderAdapterTest, FailedHardwareFallsBackWithinOneInitEncode) {
  nvenc_.init_result = WEBRTC_VIDEO_CODEC_ERROR;
  qsv_.init_result = WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  auto adapter = MakeAdapter("H264", all_hardware_);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "nvenc_h264");
  // WebRTC registers its callback before the first InitEncode.
  CountingCallback callback;
  ASSERT_EQ(adapter->RegisterEncodeCompleteCallback(&callback), WEBRTC_VIDEO_CODEC_OK);
  rtc::VideoCodec codec = MakeCodec(rtc::kVideoCodecH264, 320, 240);
  ASSERT_EQ(adapter->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "OpenH264");
  EXPECT_EQ(observer_.names, (std::vector<std::string>{"nvenc_h264", "qsv_h264", "OpenH264"}));
  EXPECT_FALSE(NvEncUsable());
  EXPECT_FALSE(QsvEncUsable());
  EXPECT_FALSE(adapter->hardware_wanted());
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "] Success."), 3u);
  EXPECT_EQ(CountOf(log,
                    "[ENCODER] webrtc::EncoderAdapter::InitEncodeImpl - [nvenc_h264] "
                    "Failed reason(-1)."),
            1u);
  EXPECT_EQ(CountOf(log,
                    "[ENCODER] webrtc::EncoderAdapter::InitEncodeImpl - [qsv_h264] "
                    "Failed reason(-4)."),
            1u);
  EXPECT_NE(log.find("[ENCODER] webrtc::EncoderAdapter::InitEncodeImpl - [OpenH264] 320x240, "
                     "streams: 1."),
            std::string::npos);
  // The rebuilt software encoder delivers to the callback given before.
  adapter->SetRates(
      rtc::RateControlParameters(rtc::SimulcastRateAllocator(codec).Allocate(
                                     rtc::VideoBitrateAllocationParameters(500000, 30)),
                                 30));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(adapter->Encode(MakeFrame(320, 240, i), nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_GE(callback.frames, 1);

  // A second Conductor's adapter goes straight to OpenH264.
  observer_.names.clear();
  auto second = MakeAdapter("H264", all_hardware_);
  EXPECT_EQ(observer_.names, std::vector<std::string>{"OpenH264"});
  EXPECT_EQ(nvenc_.created, 1);
  EXPECT_EQ(qsv_.created, 1);
}

TEST_F(EncoderAdapterTest, AfterAnNvencFailureQuickSyncIsUsed) {
  nvenc_.init_result = WEBRTC_VIDEO_CODEC_ERROR;
  auto first = MakeAdapter("H264", all_hardware_);
  rtc::VideoCodec codec = MakeCodec(rtc::kVideoCodecH264, 640, 360);
  ASSERT_EQ(first->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(first->GetEncoderInfo().implementation_name, "qsv_h264");
  EXPECT_TRUE(first->hardware_wanted());
  auto second = MakeAdapter("H264", all_hardware_);
  EXPECT_EQ(second->GetEncoderInfo().implementation_name, "qsv_h264");
  EXPECT_EQ(nvenc_.created, 1);
  EXPECT_EQ(qsv_.created, 2);
}

TEST_F(EncoderAdapterTest, FallbackEndsEvenWhenAFailedEncoderKeepsItsFlag) {
  nvenc_.init_result = WEBRTC_VIDEO_CODEC_ERROR;
  nvenc_.clears_flag_on_failure = false;
  qsv_.init_result = WEBRTC_VIDEO_CODEC_ERROR;
  qsv_.clears_flag_on_failure = false;
  auto adapter = MakeAdapter("H264", all_hardware_);
  rtc::VideoCodec codec = MakeCodec(rtc::kVideoCodecH264, 320, 240);
  EXPECT_EQ(adapter->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "OpenH264");
  EXPECT_EQ(nvenc_.init_calls, 1);
  EXPECT_EQ(qsv_.init_calls, 1);
}

TEST_F(EncoderAdapterTest, RefusedRatesDropTheHardwareEncoderUntilTheNextInitEncode) {
  auto adapter = MakeAdapter("H264", all_hardware_);
  rtc::VideoCodec codec = MakeCodec(rtc::kVideoCodecH264, 320, 240);
  ASSERT_EQ(adapter->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  adapter->SetRates(rtc::RateControlParameters(rtc::VideoBitrateAllocation(), 30.0));
  EXPECT_TRUE(adapter->has_encoder());
  adapter->SetRates(rtc::RateControlParameters(rtc::VideoBitrateAllocation(), 0.5));
  EXPECT_FALSE(adapter->has_encoder());
  EXPECT_TRUE(observer_.last.expired()) << "the adapter held the last reference";
  EXPECT_EQ(adapter->Encode(MakeFrame(320, 240, 0), nullptr), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
  EXPECT_EQ(adapter->Release(), WEBRTC_VIDEO_CODEC_OK);
  // The next InitEncode builds it again: the path did not fail.
  ASSERT_EQ(adapter->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "nvenc_h264");
  EXPECT_EQ(nvenc_.created, 2);
}

TEST_F(EncoderAdapterTest, EncodeFailuresBecomeEncoderFailure) {
  struct Case {
    int32_t result;
    FakeHardware::Throw throws;
    int32_t expected;
    const char* log;  // null: nothing logged
  } cases[] = {
      {WEBRTC_VIDEO_CODEC_OK, FakeHardware::Throw::kNothing, WEBRTC_VIDEO_CODEC_OK, nullptr},
      {WEBRTC_VIDEO_CODEC_NO_OUTPUT, FakeHardware::Throw::kNothing, WEBRTC_VIDEO_CODEC_NO_OUTPUT,
       nullptr},
      {-7, FakeHardware::Throw::kNothing, WEBRTC_VIDEO_CODEC_ENCODER_FAILURE,
       "[ENCODER] webrtc::EncoderAdapter::Encode - [nvenc_h264] Failed reason(-7)."},
      {0, FakeHardware::Throw::kEncoderException, WEBRTC_VIDEO_CODEC_ENCODER_FAILURE,
       "[ENCODER] webrtc::EncoderAdapter::Encode - [nvenc_h264] Failed reason(Invalid Contexts), "
       "webrtc::NvEncoderH264::Encode@nv.cc:12"},
      {0, FakeHardware::Throw::kOther, WEBRTC_VIDEO_CODEC_ENCODER_FAILURE,
       "[ENCODER] webrtc::EncoderAdapter::Encode - [nvenc_h264] Failed reason(Unknown)."},
  };
  auto adapter = MakeAdapter("H264", all_hardware_);
  for (const Case& c : cases) {
    nvenc_.encode_result = c.result;
    nvenc_.encode_throws = c.throws;
    EXPECT_EQ(adapter->Encode(MakeFrame(64, 64, 0), nullptr), c.expected);
    if (c.log) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << c.log;
    }
    EXPECT_TRUE(adapter->has_encoder()) << "kept after a failed Encode";
  }
  EXPECT_EQ(CountOf(Log(), "webrtc::EncoderAdapter::Encode"), 3u);
}

TEST_F(EncoderAdapterTest, MidStreamHardwareFailureFallsBackWithTheSameFrame) {
  auto adapter = MakeAdapter("H264", all_hardware_);
  CountingCallback callback;
  ASSERT_EQ(adapter->RegisterEncodeCompleteCallback(&callback), WEBRTC_VIDEO_CODEC_OK);
  rtc::VideoCodec codec = MakeCodec(rtc::kVideoCodecH264, 320, 240);
  ASSERT_EQ(adapter->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  adapter->SetRates(
      rtc::RateControlParameters(rtc::SimulcastRateAllocator(codec).Allocate(
                                     rtc::VideoBitrateAllocationParameters(500000, 30)),
                                 30));
  ASSERT_EQ(adapter->Encode(MakeFrame(320, 240, 0), nullptr), WEBRTC_VIDEO_CODEC_OK);
  // NVENC fails, then the Quick Sync encoder built in its place: the same
  // frame comes out of OpenH264, at the stream's size.
  nvenc_.encode_throws = FakeHardware::Throw::kEncoderException;
  qsv_.encode_throws = FakeHardware::Throw::kOther;
  ASSERT_EQ(adapter->Encode(MakeFrame(320, 240, 1), nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "OpenH264");
  EXPECT_EQ(callback.frames, 1);
  EXPECT_EQ(observer_.names, (std::vector<std::string>{"nvenc_h264", "qsv_h264", "OpenH264"}));
  EXPECT_EQ(qsv_.init_calls, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("[ENCODER] webrtc::EncoderAdapter::Encode - [nvenc_h264] Falling back to the "
                     "next encoder."),
            std::string::npos);
  EXPECT_NE(log.find("[ENCODER] webrtc::EncoderAdapter::InitEncodeImpl - [OpenH264] 320x240"),
            std::string::npos);
  for (int i = 2; i < 5; ++i)
    ASSERT_EQ(adapter->Encode(MakeFrame(320, 240, i), nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_GE(callback.frames, 2);
  // Only this stream left the hardware: the next adapter tries NVENC again.
  EXPECT_TRUE(NvEncUsable());
  EXPECT_TRUE(QsvEncUsable());
  EXPECT_EQ(MakeAdapter("H264", all_hardware_)->GetEncoderInfo().implementation_name, "nvenc_h264");
  // A software encoder that fails is not replaced.
  nvenc_.encode_throws = FakeHardware::Throw::kNothing;
  EXPECT_EQ(adapter->Encode(rtc::VideoFrame(), nullptr), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "OpenH264");
}

// The viewer's decoder has nothing to refer to in the new encoder's stream:
// the frame that moves to it must come out as a key frame.
TEST_F(EncoderAdapterTest, TheFirstFrameAfterAFallbackIsAKeyFrame) {
  auto adapter = MakeAdapter("H264", all_hardware_);
  CountingCallback callback;
  ASSERT_EQ(adapter->RegisterEncodeCompleteCallback(&callback), WEBRTC_VIDEO_CODEC_OK);
  rtc::VideoCodec codec = MakeCodec(rtc::kVideoCodecH264, 320, 240);
  ASSERT_EQ(adapter->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  const std::vector<rtc::VideoFrameType> delta = {rtc::VideoFrameType::kVideoFrameDelta};
  ASSERT_EQ(adapter->Encode(MakeFrame(320, 240, 0), &delta), WEBRTC_VIDEO_CODEC_OK);
  nvenc_.encode_throws = FakeHardware::Throw::kEncoderException;
  for (int i = 1; i < 4; ++i)
    ASSERT_EQ(adapter->Encode(MakeFrame(320, 240, i), &delta), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "qsv_h264");
  EXPECT_EQ(qsv_.key_asked, (std::vector<bool>{true, false, false}));
}

TEST_F(EncoderAdapterTest, PacketLossGoesToEncoderThenObserver) {
  auto adapter = MakeAdapter("H264", all_hardware_);
  adapter->OnPacketLossRateUpdate(0.25f);
  EXPECT_FLOAT_EQ(nvenc_.last_loss, 0.25f);
  EXPECT_EQ(observer_.losses, std::vector<float>{0.25f});
  // Without an observer only the encoder hears it.
  EncoderAdapter quiet(builtin_, rtc::SdpVideoFormat("H264"), all_hardware_, nullptr);
  quiet.OnPacketLossRateUpdate(0.5f);
  EXPECT_FLOAT_EQ(nvenc_.last_loss, 0.5f);
  EXPECT_EQ(observer_.losses.size(), 1u);
}

}  // namespace
}  // namespace vesk

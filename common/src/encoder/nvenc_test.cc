// The NVENC session and encoder over the fake NVIDIA runtime (loaded by its
// path, as the real one is by its name): the availability check, the
// session's parameters, rate and size changes, the encode step's errors,
// and the encoder's key frames, tolerance and switch-off.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "agent/media/main_log_capture.h"
#include "common/src/encoder/encoder_exception.h"
#include "common/src/encoder/encoder_health.h"
#include "common/src/encoder/fakes/encoder_test_support.h"
#include "common/src/encoder/fakes/fake_nvenc.h"
#include "common/src/encoder/fakes/sysfs_fixture.h"
#include "common/src/encoder/hardware_clock.h"
#include "common/src/encoder/hardware_support.h"
#include "common/src/encoder/nv_encoder_h264.h"
#include "common/src/encoder/nvenc.h"
#include "common/src/encoder/nvenc_runtime.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vesk {
namespace {

using fake::GetNvencState;
using fake::Picture;

bool SameGuid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

class NvencTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::ResetNvencState();
    sysfs_.AddDevice("0000:00:02.0", kIntelVendorId, 0x9a49);
    sysfs_.AddDevice("0000:01:00.0", kNvidiaVendorId, 0x2204);
    sysfs_.AddDevice("0000:02:00.0", kNvidiaVendorId, 0x10f0, 0x040300);  // its audio function
    SetSysfsRootForTesting(sysfs_.root());
    NvencRuntime::Get().SetLibraryForTesting(FAKE_NVENC_PATH);
    SetCudaLibraryForTesting(FAKE_NVENC_PATH);
    version_file_ = std::filesystem::temp_directory_path() /
                    ("vesk_nvidia_version_" + std::to_string(getpid()));
    WriteDriver("470.57.02");
    SetNvidiaVersionFileForTesting(version_file_.string());
    ResetNvEncCheckForTesting();
    ResetEncoderHealthForTesting();
    ResetEncoderEventsForTesting();
  }
  void TearDown() override {
    SetSysfsRootForTesting("");
    NvencRuntime::Get().SetLibraryForTesting("");
    SetCudaLibraryForTesting("");
    SetNvidiaVersionFileForTesting("");
    ResetNvEncCheckForTesting();
    ResetEncoderHealthForTesting();
    SetHwClockForTesting(nullptr);
    std::filesystem::remove(version_file_);
  }
  void WriteDriver(const std::string& version) {
    std::ofstream(version_file_) << "NVRM version: NVIDIA UNIX x86_64 Kernel Module  " << version
                                 << "  Tue Jul 13 22:21:42 UTC 2021\n";
  }
  NvEncConfig Config(uint32_t w = 640, uint32_t h = 360) {
    NvEncConfig config;
    config.width = config.max_width = w;
    config.height = config.max_height = h;
    config.frame_rate = 30;
    config.bitrate = 2000000;
    config.gop_length = 3000;
    config.codec = 1;
    config.input_format = kDxgiFormatR8G8B8A8;
    config.rate_control_mode = NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ;
    config.preset = NV_ENC_PRESET_LOW_LATENCY_HQ_GUID;
    return config;
  }

  test::MainLogCapture log_;
  fake::SysfsFixture sysfs_;
  std::filesystem::path version_file_;
};

TEST_F(NvencTest, AvailabilityCheck) {
  struct Case {
    const char* library;  // null: the fake
    uint32_t max_version;
    NVENCSTATUS version_status;
    const char* driver;  // null: no version file
    bool nvidia_device;
    bool expected;
    int32_t reason;
    const char* line;
  } cases[] = {
      {"/nonexistent/libnvidia-encode.so.1", 177, NV_ENC_SUCCESS, "470.57.02", true, false, -2,
       "[ENCODER] nvenc_is_supported - Error: NVENC library file is not found. Please ensure NV "
       "driver is installed."},
      {nullptr, 176, NV_ENC_SUCCESS, "470.57.02", true, false, -3,
       "[ENCODER] NvEnc - Error: Current Driver Version does not support this NvEncodeAPI "
       "version, please upgrade driver(470.57 or higher).\n  * Current  version: 176 (major: 11, "
       "minor: 0)\n  * Required version: 177 (major: 11, minor: 1)"},
      {nullptr, 177, NV_ENC_SUCCESS, "470.57.02", true, true, 0,
       "[ENCODER] NvEncodeAPI - Current version: 177 (major: 11, minor: 1), Required version : 177 "
       "(major: 11, minor: 1)"},
      {nullptr, 192, NV_ENC_ERR_GENERIC, "470.57.02", true, false, -1,
       "[ENCODER] NvEnc - Error: NvEncodeAPIGetMaxSupportedVersion(&version_current) returned "
       "error 20"},
      {nullptr, 192, NV_ENC_SUCCESS, "470.56", true, false, -3,
       "[ENCODER] NvEnc - Error: please upgrade driver(470.57 or higher).\n  * Current version: "
       "47056"},
      {nullptr, 192, NV_ENC_SUCCESS, nullptr, true, true, 0, "[ENCODER] Error occured - "},
      {nullptr, 192, NV_ENC_SUCCESS, "525.105.17", false, false, -7,
       "[ENCODER] D3D11Common::Create - [NVIDIA] Error: ENCODER_ERROR_REASON::ERR_DEVICE_NOT_FOUND "
       "(-7)"},
  };
  for (const Case& c : cases) {
    fake::ResetNvencState();
    GetNvencState().max_version = c.max_version;
    GetNvencState().max_version_status = c.version_status;
    NvencRuntime::Get().SetLibraryForTesting(c.library ? c.library : FAKE_NVENC_PATH);
    if (c.driver)
      WriteDriver(c.driver);
    else
      std::filesystem::remove(version_file_);
    fake::SysfsFixture sysfs;
    sysfs.AddDevice("0000:00:02.0", kIntelVendorId, 0x9a49);
    if (c.nvidia_device)
      sysfs.AddDevice("0000:01:00.0", kNvidiaVendorId, 0x2204);
    SetSysfsRootForTesting(sysfs.root());
    ResetNvEncCheckForTesting();
    int32_t reason = 99;
    EXPECT_EQ(NvEnc::IsSupported(&reason), c.expected) << c.line;
    EXPECT_EQ(reason, c.reason) << c.line;
    EXPECT_NE(log_.Text().find(c.line), std::string::npos) << c.line << "\n" << log_.Text();
    // Asked again: the same answer without running the check again.
    const int calls = GetNvencState().version_calls;
    reason = 99;
    EXPECT_EQ(NvEnc::IsSupported(&reason), c.expected);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(GetNvencState().version_calls, calls);
    if (c.expected) {
      EXPECT_EQ(GetNvencState().cu_bus_id, "0000:01:00.0");
      EXPECT_EQ(GetNvencState().cu_contexts, GetNvencState().cu_contexts_destroyed)
          << "the check's device is released at once";
    }
  }
  D3D11Common device;
  int32_t reason = 0;
  EXPECT_FALSE(device.Create("", &reason));
  EXPECT_EQ(reason, ERR_INVALID_PARAM);
  SetSysfsRootForTesting("/nonexistent");
  EXPECT_FALSE(device.Create("NVIDIA", &reason));
  EXPECT_EQ(reason, ERR_DEVICE_NOT_FOUND);
  // A device that opens without a handle.
  SetSysfsRootForTesting(sysfs_.root());
  struct NullDevice : GpuDevice {
    void* handle() const override { return nullptr; }
  };
  SetGpuDeviceOpenerForTesting([](const GpuAdapter&) { return std::make_unique<NullDevice>(); });
  EXPECT_FALSE(device.Create("Intel", &reason));
  EXPECT_EQ(reason, ERR_FAILED_D3D11_CREATE_DEVICE);
  SetGpuDeviceOpenerForTesting(nullptr);
  EXPECT_TRUE(device.Create("NVIDIA Device 2204", &reason));
  EXPECT_EQ(reason, ERR_SUCCESS);
  EXPECT_EQ(device.adapter().pci_slot, "0000:01:00.0");
  EXPECT_FALSE(device.Create("nvidia", &reason)) << "case-sensitive";
}

TEST_F(NvencTest, CreateSetsTheLiveStreamParameters) {
  NvEnc session;
  ASSERT_TRUE(session.Create(Config(1288, 724)));
  ASSERT_EQ(GetNvencState().inits.size(), 1u);
  const NV_ENC_INITIALIZE_PARAMS& init = GetNvencState().inits[0];
  const NV_ENC_CONFIG& config = GetNvencState().init_configs[0];
  EXPECT_TRUE(SameGuid(init.encodeGUID, NV_ENC_CODEC_H264_GUID));
  EXPECT_TRUE(SameGuid(init.presetGUID, NV_ENC_PRESET_LOW_LATENCY_HQ_GUID));
  EXPECT_TRUE(SameGuid(GetNvencState().preset_asked, NV_ENC_PRESET_LOW_LATENCY_HQ_GUID));
  EXPECT_EQ(init.encodeWidth, 1288u);
  EXPECT_EQ(init.encodeHeight, 724u);
  EXPECT_EQ(init.maxEncodeWidth, 1312u);
  EXPECT_EQ(init.maxEncodeHeight, 736u);
  EXPECT_EQ(init.frameRateNum, 30u);
  EXPECT_EQ(init.frameRateDen, 1u);
  EXPECT_EQ(init.enablePTD, 1u);
  EXPECT_EQ(init.enableEncodeAsync, 0u);
  EXPECT_EQ(config.gopLength, 3000u);
  EXPECT_EQ(config.frameIntervalP, 1) << "no B-frames in a live stream";
  EXPECT_EQ(config.encodeCodecConfig.h264Config.idrPeriod, 3000u);
  EXPECT_EQ(config.encodeCodecConfig.h264Config.repeatSPSPPS, 1u);
  EXPECT_EQ(config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ);
  EXPECT_EQ(config.rcParams.averageBitRate, 2000000u);
  EXPECT_EQ(config.rcParams.maxBitRate, 2000000u);
  EXPECT_EQ(GetNvencState().input_width, 1312u);
  EXPECT_EQ(GetNvencState().input_height, 736u);
  EXPECT_EQ(session.GetWidth(), 1288u);

  // A second Create releases the first session.
  ASSERT_TRUE(session.Create(Config()));
  EXPECT_EQ(GetNvencState().sessions_destroyed, 1);

  struct Bad {
    int32_t format;
    uint32_t codec;
    const char* line;
  } bad[] = {
      {99, 1, "[ENCODER] NvEnc::Create - Error: Unsupported dxgi format"},
      {kDxgiFormatR8G8B8A8, 3, "[ENCODER] NvEnc::Create - Error: Unsupported codec"},
  };
  for (const Bad& b : bad) {
    NvEncConfig config = Config();
    config.input_format = b.format;
    config.codec = b.codec;
    NvEnc failed;
    EXPECT_FALSE(failed.Create(config));
    EXPECT_NE(log_.Text().find(b.line), std::string::npos) << b.line;
  }
  GetNvencState().failures["nvEncInitializeEncoder"].push_back(NV_ENC_ERR_UNSUPPORTED_PARAM);
  NvEnc refused;
  EXPECT_FALSE(refused.Create(Config()));
  EXPECT_NE(log_.Text().find("[ENCODER] NvEnc::Create - Error: NVENCSTATUS(12), "
                             "nvEncInitializeEncoder failed"),
            std::string::npos)
      << log_.Text();
  EXPECT_FALSE(refused.Reconfig(30, 1, true)) << "released after the failure";
}

TEST_F(NvencTest, RateAndSizeChanges) {
  NvEnc session;
  ASSERT_TRUE(session.Create(Config()));
  auto& reconfigures = GetNvencState().reconfigures;
  EXPECT_TRUE(session.Reconfig(35, 2001000, false));
  EXPECT_TRUE(reconfigures.empty()) << "5 fps and 1000 bps are not worth a change";
  EXPECT_TRUE(session.Reconfig(36, 2000000, false));
  ASSERT_EQ(reconfigures.size(), 1u);
  EXPECT_TRUE(session.Reconfig(36, 2001001, false));
  EXPECT_TRUE(session.Reconfig(36, 2001001, true));
  ASSERT_EQ(reconfigures.size(), 3u);
  for (size_t i = 0; i < reconfigures.size(); ++i) {
    EXPECT_EQ(reconfigures[i].resetEncoder, 0u) << "a rate change forces no key frame";
    EXPECT_EQ(reconfigures[i].forceIDR, 0u);
    EXPECT_EQ(reconfigures[i].reInitEncodeParams.frameRateNum, 36u);
    EXPECT_EQ(reconfigures[i].reInitEncodeParams.encodeWidth, 640u);
  }
  EXPECT_EQ(GetNvencState().reconfigure_configs[1].rcParams.averageBitRate, 2001001u);
  EXPECT_EQ(GetNvencState().reconfigure_configs[1].rcParams.maxBitRate, 2001001u);
  EXPECT_EQ(GetNvencState().reconfigure_configs[1].gopLength, 3000u) << "the rest is kept";

  // Frames after a rate change are not IDR frames.
  std::vector<std::vector<uint8_t>> packets;
  webrtc::EncodeResult first(0);
  ASSERT_TRUE(session.Encode(*Picture(640, 360, 90, 128, 128), &packets, &first));
  webrtc::EncodeResult second(0);
  ASSERT_TRUE(session.Encode(*Picture(640, 360, 91, 128, 128), &packets, &second));
  EXPECT_EQ(GetNvencState().idr_output, (std::vector<bool>{true, false}));

  EXPECT_FALSE(session.Resize(640, 360)) << "the current size";
  EXPECT_FALSE(session.Resize(0, 200));
  EXPECT_FALSE(session.Resize(641, 360)) << "above the maximum";
  EXPECT_EQ(reconfigures.size(), 3u);
  ASSERT_TRUE(session.Resize(320, 180));
  ASSERT_EQ(reconfigures.size(), 4u);
  EXPECT_EQ(reconfigures[3].resetEncoder, 1u);
  EXPECT_EQ(reconfigures[3].forceIDR, 1u);
  EXPECT_EQ(reconfigures[3].reInitEncodeParams.encodeWidth, 320u);
  EXPECT_EQ(reconfigures[3].reInitEncodeParams.encodeHeight, 180u);
  EXPECT_EQ(session.GetWidth(), 320u);
  webrtc::EncodeResult third(0);
  ASSERT_TRUE(session.Encode(*Picture(320, 180, 92, 128, 128), &packets, &third));
  EXPECT_TRUE(GetNvencState().idr_output.back()) << "the frame after a resize is an IDR frame";
  EXPECT_EQ(third.width, 320u);

  GetNvencState().failures["nvEncReconfigureEncoder"].push_back(NV_ENC_ERR_INVALID_PARAM);
  EXPECT_FALSE(session.Reconfig(60, 5000000, false));
  EXPECT_NE(log_.Text().find("[ENCODER] NvEnc::Reconfig - Error: NVENCSTATUS(8)"),
            std::string::npos);

  // Reset makes a new session for the format at the current size.
  EXPECT_TRUE(session.Reset(kDxgiFormatB8G8R8A8));
  EXPECT_NE(log_.Text().find("[ENCODER] NvEnc::Reset - DXGI_FORMAT_B8G8R8A8_UNORM"),
            std::string::npos);
  EXPECT_EQ(session.config().max_width, 320u);
  EXPECT_FALSE(session.Resize(640, 360)) << "beyond the new maximum";
}

TEST_F(NvencTest, EncodeStepResultsAndErrors) {
  NvEnc session;
  ASSERT_TRUE(session.Create(Config(64, 32)));
  std::vector<std::vector<uint8_t>> packets;

  // A known colour arrives in R, G, B, A order (pure red: Y 81, U 90, V 240).
  webrtc::EncodeResult result(0);
  ASSERT_TRUE(session.Encode(*Picture(64, 32, 81, 90, 240), &packets, &result));
  EXPECT_EQ(result.status, REASON::SUCCESS);
  EXPECT_EQ(result.width, 64u);
  ASSERT_GE(GetNvencState().last_input.size(), 4u);
  const uint8_t* pixel = GetNvencState().last_input.data();
  EXPECT_GT(pixel[0], 240);
  EXPECT_LT(pixel[1], 16);
  EXPECT_LT(pixel[2], 16);
  EXPECT_EQ(pixel[3], 255);
  EXPECT_NE(log_.Text().find("[ENCODER] NvEnc::Encode - ENCODE_STATUS_BUFFER"), std::string::npos);

  // The IDR request set twice before one encode gives one forced IDR.
  session.force_idr.exchange(true);
  session.force_idr.exchange(true);
  webrtc::EncodeResult idr(0);
  ASSERT_TRUE(session.Encode(*Picture(64, 32, 81, 90, 240), &packets, &idr));
  webrtc::EncodeResult after(0);
  ASSERT_TRUE(session.Encode(*Picture(64, 32, 81, 90, 240), &packets, &after));
  const auto& flags = GetNvencState().pic_flags;
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags[1], static_cast<uint32_t>(NV_ENC_PIC_FLAG_FORCEIDR));
  EXPECT_EQ(flags[2], 0u);

  struct Case {
    std::function<void()> script;
    int w, h;
    REASON status;
    const char* line;
  } cases[] = {
      {[] {}, 65, 32, REASON::INVALID_BUFFER_SIZE,
       "[ENCODER] NvEnc::Encode - Error: Invalid Buffer Size. Config(64x32) < Buffer(65x32)"},
      {[] { GetNvencState().scripted_output.push_back({}); }, 64, 32, REASON::NO_OUTPUT, nullptr},
      {[] { GetNvencState().failures["nvEncEncodePicture"].push_back(NV_ENC_ERR_ENCODER_BUSY); },
       64, 32, REASON::FAILED_ENCODE,
       "[ENCODER] NvEnc::Encode - Error: NVENCSTATUS(18), nvEncEncodePicture failed: scripted "
       "failure"},
      {[] { GetNvencState().failures["nvEncLockInputBuffer"].push_back(NV_ENC_ERR_MAP_FAILED); },
       64, 32, REASON::FAILED_MAP, "[ENCODER] NvEnc::Encode - Error: NVENCSTATUS(16)"},
      {[] { GetNvencState().lock_without_memory = true; }, 64, 32, REASON::FAILED_MAP,
       "nvEncLockInputBuffer gave no memory"},
  };
  for (const Case& c : cases) {
    c.script();
    webrtc::EncodeResult r(0);
    EXPECT_FALSE(session.Encode(*Picture(c.w, c.h, 81, 90, 240), &packets, &r));
    EXPECT_EQ(r.status, c.status) << (c.line ? c.line : "no output");
    EXPECT_EQ(r.size, 0u);
    if (c.line) {
      EXPECT_NE(log_.Text().find(c.line), std::string::npos) << c.line << "\n" << log_.Text();
    }
    GetNvencState().lock_without_memory = false;
  }
  // The input is unlocked after every failure: the next frame encodes.
  webrtc::EncodeResult again(0);
  EXPECT_TRUE(session.Encode(*Picture(64, 32, 81, 90, 240), &packets, &again));

  // Format 24 makes a session, but its frames cannot be converted.
  NvEncConfig ten_bit = Config(64, 32);
  ten_bit.input_format = kDxgiFormatR10G10B10A2;
  NvEnc deep;
  ASSERT_TRUE(deep.Create(ten_bit));
  webrtc::EncodeResult r(0);
  EXPECT_FALSE(deep.Encode(*Picture(64, 32, 81, 90, 240), &packets, &r));
  EXPECT_NE(log_.Text().find("[ENCODER] NvEnc::Encode - Error: Unsupported video format"),
            std::string::npos);
  EXPECT_TRUE(deep.Encode(*Picture(64, 32, 81, 90, 240), &packets, &r) == false);

  NvEnc empty;
  webrtc::EncodeResult none(0);
  EXPECT_FALSE(empty.Encode(*Picture(64, 32, 81, 90, 240), &packets, &none));
  EXPECT_EQ(none.status, REASON::INVALID_CONTEXT);
}

using fake::H264Codec;

const rtc::VideoEncoder::Settings& kSettings = fake::kEncoderSettings;

TEST_F(NvencTest, EncoderDeliversClassifiesAndToleratesBriefFailures) {
  uint32_t now = 10000;
  SetHwClockForTesting([&] { return now; });
  webrtc::NvEncoderH264 encoder(rtc::SdpVideoFormat("H264"), false, kDxgiFormatR8G8B8A8);
  fake::RecordingCallback recorder;
  encoder.RegisterEncodeCompleteCallback(&recorder);
  const rtc::VideoCodec codec = H264Codec(320, 180);
  ASSERT_EQ(encoder.InitEncode(&codec, kSettings), 0);
  EXPECT_EQ(EncoderEventCount("WebRTC.Video.NvEncoderH264.Event", 0), 1);
  EXPECT_EQ(GetNvencState().init_configs[0].rcParams.averageBitRate, 800000u);
  auto frame = [&](uint32_t n) {
    return rtc::VideoFrame(Picture(320, 180, static_cast<uint8_t>(40 + n), 128, 128), n * 3000,
                           n * 33000);
  };

  // Real output: an IDR first, then delta frames, with their QP.
  for (uint32_t n = 0; n < 3; ++n)
    ASSERT_EQ(encoder.Encode(frame(n), nullptr), 0);
  EXPECT_EQ(recorder.keys, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(recorder.idr, recorder.keys);
  EXPECT_EQ(recorder.modes, (std::vector<int>{1, 1, 1}));
  for (int qp : recorder.qps)
    EXPECT_TRUE(qp >= 0 && qp <= 51) << qp;

  // A key entry in the frame types forces exactly one IDR.
  std::vector<rtc::VideoFrameType> key = {rtc::VideoFrameType::kVideoFrameKey};
  ASSERT_EQ(encoder.Encode(frame(3), &key), 0);
  EXPECT_EQ(GetNvencState().pic_flags.back(), static_cast<uint32_t>(NV_ENC_PIC_FLAG_FORCEIDR));
  EXPECT_TRUE(recorder.keys.back());
  std::vector<rtc::VideoFrameType> skip = {rtc::VideoFrameType::kEmptyFrame};
  const size_t pictures = GetNvencState().pic_flags.size();
  ASSERT_EQ(encoder.Encode(frame(4), &skip), 0);
  EXPECT_EQ(GetNvencState().pic_flags.size(), pictures) << "an empty-frame entry skips";

  // Output classified by its units: SEI or AUD before the slice still
  // counts; output without a picture, or too short, is not delivered.
  struct Case {
    std::vector<uint8_t> bytes;
    int delivered;  // -1 none, 0 delta, 1 key
  } cases[] = {
      {{0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84}, 1},
      {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x41, 0x9a, 0x02}, 0},
      {{0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80}, -1},
      {{0, 0, 1}, -1},
      {{0x41}, -1},
  };
  for (const Case& c : cases) {
    GetNvencState().scripted_output.push_back(c.bytes);
    const size_t before = recorder.keys.size();
    ASSERT_EQ(encoder.Encode(frame(5), nullptr), 0);
    if (c.delivered < 0) {
      EXPECT_EQ(recorder.keys.size(), before);
    } else {
      ASSERT_EQ(recorder.keys.size(), before + 1);
      EXPECT_EQ(recorder.keys.back(), c.delivered == 1);
    }
  }

  // Failed encodes within a second of the last output are ridden out.
  for (int i = 0; i < 3; ++i) {
    now += 250;
    GetNvencState().failures["nvEncEncodePicture"].push_back(NV_ENC_ERR_GENERIC);
    ASSERT_EQ(encoder.Encode(frame(6), nullptr), 0);
  }
  now += 300;
  GetNvencState().failures["nvEncEncodePicture"].push_back(NV_ENC_ERR_GENERIC);
  try {
    encoder.Encode(frame(7), nullptr);
    FAIL() << "a second without output";
  } catch (const webrtc::EncoderException& e) {
    EXPECT_EQ(e.message(), "REASON::FAILED_ENCODE (-7)");
    EXPECT_STREQ(e.location().function, "webrtc::NvEncoderH264::Encode");
  }
  EXPECT_NE(log_.Text().find("[ENCODER] webrtc::NvEncoderH264::Encode - (0) check error : 4"),
            std::string::npos);
  EXPECT_TRUE(NvEncUsable()) << "a failed encode does not switch NVENC off";

  // Output again resets the count; any other failure throws at once.
  ASSERT_EQ(encoder.Encode(frame(8), nullptr), 0);
  GetNvencState().lock_without_memory = true;
  EXPECT_THROW(encoder.Encode(frame(9), nullptr), webrtc::EncoderException);
  GetNvencState().lock_without_memory = false;
  EXPECT_EQ(encoder.Encode(rtc::VideoFrame(Picture(320, 180, 1, 2, 3), 1, 1), nullptr), 0);

  // No callback: thrown, and NVENC is off for the rest of the run.
  encoder.RegisterEncodeCompleteCallback(nullptr);
  EXPECT_THROW(encoder.Encode(frame(10), nullptr), webrtc::EncoderException);
  EXPECT_FALSE(NvEncUsable());
}

TEST_F(NvencTest, DriverVersionFromEitherKernelModule) {
  struct Case {
    const char* line;
    uint32_t driver;
  } cases[] = {
      {"NVRM version: NVIDIA UNIX x86_64 Kernel Module  470.57.02  Tue Jul 13 22:21:42 UTC 2021",
       47057},
      {"NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  535.54.03  Release Build  "
       "(dvs-builder@U16-T02-35-3)  Tue Jun  6 22:20:39 UTC 2023",
       53554},
      // Minor versions of 100 and more count as .99: above every .xx floor.
      {"NVRM version: NVIDIA UNIX x86_64 Kernel Module  470.103.01  Thu Jan  6 12:10:04 UTC 2022",
       47099},
      {"NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.100", 55099},
      {"NVRM version: NVIDIA UNIX x86_64 Kernel Module  unknown", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    std::ofstream(version_file_) << c.line << "\n";
    EXPECT_EQ(GetNvidiaDriverVersion(), c.driver) << c.line;
  }
}

// A failed open still makes a session on the driver, which holds one of a
// consumer GPU's few places until it is destroyed.
TEST_F(NvencTest, FailedOpensGiveTheirSessionsBack) {
  ASSERT_EQ(GetNvencState().session_limit, 3);
  for (int i = 0; i < 5; ++i)
    GetNvencState().failures["nvEncOpenEncodeSessionEx"].push_back(NV_ENC_ERR_NO_ENCODE_DEVICE);
  for (int i = 0; i < 5; ++i) {
    NvEnc session;
    EXPECT_FALSE(session.Create(Config()));
  }
  EXPECT_EQ(GetNvencState().sessions_opened, 5);
  EXPECT_EQ(GetNvencState().sessions_destroyed, 5);
  {
    std::vector<std::unique_ptr<NvEnc>> open;
    for (int i = 0; i < 3; ++i) {
      open.push_back(std::make_unique<NvEnc>());
      EXPECT_TRUE(open.back()->Create(Config())) << i;
    }
    NvEnc fourth;
    EXPECT_FALSE(fourth.Create(Config())) << "past the GPU's limit";
  }
  EXPECT_EQ(GetNvencState().sessions_opened, GetNvencState().sessions_destroyed);
  NvEnc again;
  EXPECT_TRUE(again.Create(Config()));
}

// 4:2:0 has no odd sizes: a game window of odd size is encoded one row and
// one column smaller, and hardware encoding stays on.
TEST_F(NvencTest, OddPictureSizesEncodeOnAnEvenSession) {
  webrtc::NvEncoderH264 encoder(rtc::SdpVideoFormat("H264"), true, kDxgiFormatR8G8B8A8);
  EXPECT_EQ(fake::DeliveredSizes(encoder, 641, 361, 3),
            (std::vector<std::pair<uint32_t, uint32_t>>(3, {640, 360})));
  EXPECT_TRUE(NvEncUsable());
  NvEnc odd;
  EXPECT_FALSE(odd.Create(Config(641, 361))) << "the runtime refuses odd sizes itself";
}

TEST_F(NvencTest, FailedSessionMarksNvencUnusable) {
  GetNvencState().failures["nvEncOpenEncodeSessionEx"].push_back(NV_ENC_ERR_OUT_OF_MEMORY);
  webrtc::NvEncoderH264 encoder(rtc::SdpVideoFormat("H264"), true, kDxgiFormatR8G8B8A8);
  const rtc::VideoCodec codec = H264Codec(320, 180);
  EXPECT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_FALSE(NvEncUsable());
  EXPECT_EQ(EncoderEventCount("WebRTC.Video.NvEncoderH264.Event", 1), 1);
  EXPECT_NE(log_.Text().find("[ENCODER] NvEnc::Create - Error: NVENCSTATUS(10), "
                             "nvEncOpenEncodeSessionEx failed"),
            std::string::npos)
      << log_.Text();
}

}  // namespace
}  // namespace vesk

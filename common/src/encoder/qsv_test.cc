// The Quick Sync session and encoder over the fake Media SDK dispatcher,
// linked in place of the real one: the availability check, the session's
// parameters, the IDR schedule, the encode loop's retries and bounds, rate
// and size changes, and the encoder's delivery and switch-off.

#include <gtest/gtest.h>

#include <cstring>

#include "agent/media/main_log_capture.h"
#include "common/src/encoder/encoder_exception.h"
#include "common/src/encoder/encoder_health.h"
#include "common/src/encoder/fakes/encoder_test_support.h"
#include "common/src/encoder/fakes/fake_mfx.h"
#include "common/src/encoder/fakes/sysfs_fixture.h"
#include "common/src/encoder/gpu_device.h"
#include "common/src/encoder/hardware_clock.h"
#include "common/src/encoder/hardware_support.h"
#include "common/src/encoder/qsv_enc.h"
#include "common/src/encoder/qsv_encoder_h264.h"

namespace vesk {
namespace {

using fake::GetMfxState;
using fake::Picture;

int g_display_tag;

// The Intel GPU's VA display, as the device opener would give it.
class FakeVaDevice : public GpuDevice {
 public:
  void* handle() const override { return &g_display_tag; }
};

class QsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::ResetMfxState();
    sysfs_.AddDevice("0000:00:02.0", kIntelVendorId, 0x9a49);
    SetSysfsRootForTesting(sysfs_.root());
    SetGpuDeviceOpenerForTesting([](const GpuAdapter&) -> std::unique_ptr<GpuDevice> {
      return std::make_unique<FakeVaDevice>();
    });
    SetHwSleepForTesting([this](uint32_t ms) { slept_ms_ += ms; });
    ResetQsvEncCheckForTesting();
    ResetEncoderHealthForTesting();
    ResetEncoderEventsForTesting();
  }
  void TearDown() override {
    ResetQsvEncCheckForTesting();
    SetSysfsRootForTesting("");
    SetGpuDeviceOpenerForTesting(nullptr);
    SetHwSleepForTesting(nullptr);
    ResetEncoderHealthForTesting();
  }
  static QsvConfig Config(uint32_t w = 320, uint32_t h = 180) {
    QsvConfig config;
    config.width = w;
    config.height = h;
    config.frame_rate = 30;
    config.bitrate = 3000000;
    return config;
  }

  test::MainLogCapture log_;
  fake::SysfsFixture sysfs_;
  uint64_t slept_ms_ = 0;
};

TEST_F(QsvTest, AvailabilityCheck) {
  struct Case {
    bool intel;
    mfxStatus init;
    bool expected;
    int32_t reason;
    const char* line;
  } cases[] = {
      {false, MFX_ERR_NONE, false, ERR_DEVICE_NOT_FOUND,
       "[ENCODER] D3D11Common::Create - [Intel] Error: ENCODER_ERROR_REASON::ERR_DEVICE_NOT_FOUND "
       "(-7)"},
      {true, MFX_ERR_UNSUPPORTED, false, ERR_UNSUPPORTED_FEATURE,
       "[ENCODER] QsvEnc::Internal::CreateSessionImpl Init session failed: MFX_ERR_UNSUPPORTED "
       "(-3)"},
      {true, MFX_ERR_UNKNOWN, false, ERR_FAILED_CREATE_MAIN_SESSION,
       "Init session failed: MFX_ERR_UNKNOWN (-1)"},
      {true, MFX_ERR_NONE, true, ERR_SUCCESS, nullptr},
  };
  for (const Case& c : cases) {
    fake::ResetMfxState();
    GetMfxState().init_results.push_back(c.init);
    fake::SysfsFixture sysfs;
    sysfs.AddDevice("0000:01:00.0", kNvidiaVendorId, 0x2204);
    if (c.intel)
      sysfs.AddDevice("0000:00:02.0", kIntelVendorId, 0x9a49);
    SetSysfsRootForTesting(sysfs.root());
    ResetQsvEncCheckForTesting();
    int32_t reason = 99;
    EXPECT_EQ(QsvEnc::IsSupported(&reason), c.expected);
    EXPECT_EQ(reason, c.reason);
    if (c.line) {
      EXPECT_NE(log_.Text().find(c.line), std::string::npos) << c.line << "\n" << log_.Text();
    }
    const int made = GetMfxState().sessions_made;
    EXPECT_EQ(QsvEnc::IsSupported(&reason), c.expected) << "asked again";
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(GetMfxState().sessions_made, made) << "checked once";
    if (c.expected) {
      EXPECT_EQ(GetMfxState().impl_asked, MFX_IMPL_HARDWARE_ANY);
      EXPECT_EQ(GetMfxState().version_asked.Major, 1);
      EXPECT_EQ(GetMfxState().version_asked.Minor, 3);
      EXPECT_EQ(GetMfxState().sessions_closed, made) << "the check's session is closed";
    }
  }
  // A session that cannot join the main session.
  SetSysfsRootForTesting(sysfs_.root());
  ResetQsvEncCheckForTesting();
  GetMfxState().join_result = MFX_ERR_UNDEFINED_BEHAVIOR;
  QsvEnc session;
  EXPECT_FALSE(session.Create(Config()));
  const std::string text = log_.Text();
  EXPECT_NE(text.find("[ENCODER] QsvEnc::Internal::CreateSession Join session failed: "
                      "MFX_ERR_UNDEFINED_BEHAVIOR (-16)"),
            std::string::npos);
  EXPECT_NE(text.find("[ENCODER] QsvEnc::Create - Error: Create Session"), std::string::npos);
}

TEST_F(QsvTest, CreateSetsEveryParameter) {
  QsvEnc session;
  QsvConfig config = Config(1288, 724);
  ASSERT_TRUE(session.Create(config));
  EXPECT_EQ(GetMfxState().handle_type, MFX_HANDLE_VA_DISPLAY);
  EXPECT_EQ(GetMfxState().handle_given, &g_display_tag);
  EXPECT_EQ(GetMfxState().joins, 1);
  ASSERT_EQ(GetMfxState().inits.size(), 1u);
  const mfxVideoParam& p = GetMfxState().inits[0];
  EXPECT_EQ(p.AsyncDepth, 1);
  EXPECT_EQ(p.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
  EXPECT_EQ(p.mfx.CodecId, static_cast<mfxU32>(MFX_CODEC_AVC));
  EXPECT_EQ(p.mfx.CodecProfile, 0);
  EXPECT_EQ(p.mfx.LowPower, 16);
  EXPECT_EQ(p.mfx.TargetUsage, 4);
  EXPECT_EQ(p.mfx.RateControlMethod, 2);
  EXPECT_EQ(p.mfx.TargetKbps, 3000);
  EXPECT_EQ(p.mfx.MaxKbps, 3000);
  EXPECT_EQ(p.mfx.BRCParamMultiplier, 1);
  EXPECT_EQ(p.mfx.NumSlice, 0);
  EXPECT_EQ(p.mfx.NumRefFrame, 0);
  EXPECT_EQ(p.mfx.GopPicSize, 0);
  EXPECT_EQ(p.mfx.GopRefDist, 1) << "no B-frames";
  EXPECT_EQ(p.mfx.IdrInterval, 0);
  EXPECT_EQ(p.mfx.FrameInfo.FrameRateExtN, 30u);
  EXPECT_EQ(p.mfx.FrameInfo.FrameRateExtD, 1u);
  EXPECT_EQ(p.mfx.FrameInfo.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
  EXPECT_EQ(p.mfx.FrameInfo.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
  EXPECT_EQ(p.mfx.FrameInfo.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
  EXPECT_EQ(p.mfx.FrameInfo.Width, 1296);
  EXPECT_EQ(p.mfx.FrameInfo.Height, 736);
  EXPECT_EQ(p.mfx.FrameInfo.CropW, 1288);
  EXPECT_EQ(p.mfx.FrameInfo.CropH, 724);
  // The coding-option buffer with only HRD conformance set (off), then the
  // third coding-option buffer with only its adaptive-LTR field on.
  const auto& buffers = GetMfxState().init_ext_buffers[0];
  ASSERT_EQ(buffers.size(), 2u);
  mfxExtBuffer header;
  ASSERT_EQ(buffers[0].size(), 64u);
  std::memcpy(&header, buffers[0].data(), sizeof(header));
  EXPECT_EQ(header.BufferId, static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION));
  for (size_t i = sizeof(header); i < buffers[0].size(); ++i)
    EXPECT_EQ(buffers[0][i], i == 34 ? 32 : 0) << "byte " << i;
  ASSERT_EQ(buffers[1].size(), 512u);
  std::memcpy(&header, buffers[1].data(), sizeof(header));
  EXPECT_EQ(header.BufferId, static_cast<mfxU32>(MFX_EXTBUFF_CODING_OPTION3));
  for (size_t i = sizeof(header); i < buffers[1].size(); ++i)
    EXPECT_EQ(buffers[1][i], i == 184 ? 16 : 0) << "byte " << i;

  // HEVC at a width of 8 past a multiple of 16: the two coding-option
  // buffers of that codec and its parameter buffer.
  config.codec = 2;
  ASSERT_TRUE(session.Create(config));
  const auto& hevc = GetMfxState().init_ext_buffers[1];
  ASSERT_EQ(hevc.size(), 4u);
  EXPECT_EQ(hevc[0].size(), 64u);
  EXPECT_EQ(hevc[0][34], 32);  // NalHrdConformance off
  EXPECT_EQ(hevc[0][56], 32);  // AUDelimiter off
  EXPECT_EQ(hevc[1].size(), 68u);
  EXPECT_EQ(hevc[1][34], 32);  // RepeatPPS off
  EXPECT_EQ(GetMfxState().inits[1].mfx.LowPower, 32);
  EXPECT_EQ(GetMfxState().disjoins, 1) << "the first session was closed";

  // Init warnings pass; errors fail with the status text.
  for (mfxStatus status : {MFX_WRN_PARTIAL_ACCELERATION, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM}) {
    GetMfxState().encoder_init_results.push_back(status);
    EXPECT_TRUE(session.Create(Config()));
  }
  GetMfxState().encoder_init_results.push_back(MFX_ERR_INVALID_VIDEO_PARAM);
  EXPECT_FALSE(session.Create(Config()));
  EXPECT_NE(log_.Text().find("[ENCODER] QsvEnc::Create - Error: Encoder Init failed: "
                             "MFX_ERR_INVALID_VIDEO_PARAM (-15)"),
            std::string::npos);
  GetMfxState().set_handle_result = MFX_ERR_INVALID_HANDLE;
  EXPECT_FALSE(session.Create(Config()));
  EXPECT_NE(log_.Text().find("[ENCODER] QsvEnc::Create - Error: SetHandle"), std::string::npos);
  EXPECT_FALSE(session.Reconfig(30, 1, true)) << "closed after a failed Create";
  EXPECT_FALSE(session.Reset(28));
}

TEST_F(QsvTest, IdrScheduleAndKeyFlagFromTheOutput) {
  QsvEnc session;
  ASSERT_TRUE(session.Create(Config()));
  std::vector<uint8_t> output;
  std::vector<int32_t> types;
  for (int n = 0; n < 62; ++n) {
    if (n == 45) {
      session.force_idr.exchange(true);
      session.force_idr.exchange(true);
    }
    webrtc::EncodeResult result(0);
    ASSERT_TRUE(session.Encode(*Picture(320, 180, static_cast<uint8_t>(n)), &output, &result));
    ASSERT_GT(result.size, 0u);
    ASSERT_EQ(result.data, output.data());
    types.push_back(result.frame_type);
  }
  const auto& requested = GetMfxState().requested_types;
  for (int n = 0; n < 62; ++n) {
    const bool idr = n == 0 || n == 30 || n == 60 || n == 45;
    EXPECT_EQ(requested[n], idr ? 0xC1 : 0) << n;
    EXPECT_EQ(types[n], idr ? 1 : 2) << n;
  }
  // The runtime decides: a request it does not honour gives a delta frame.
  GetMfxState().ignore_idr_requests = true;
  session.force_idr.exchange(true);
  webrtc::EncodeResult result(0);
  ASSERT_TRUE(session.Encode(*Picture(320, 180, 1), &output, &result));
  EXPECT_EQ(GetMfxState().requested_types.back(), 0xC1);
  EXPECT_EQ(result.frame_type, 2);
  EXPECT_EQ(session.frame_counter(), 63u);
}

TEST_F(QsvTest, EncodeLoopRetriesWithinBounds) {
  QsvEnc session;
  ASSERT_TRUE(session.Create(Config()));
  std::vector<uint8_t> output;
  auto encode = [&](webrtc::EncodeResult* result) {
    return session.Encode(*Picture(320, 180, 60), &output, result);
  };
  // The encoder wants more input: no output, but the frame counts.
  GetMfxState().scripted_output.push_back({});
  webrtc::EncodeResult more(0);
  EXPECT_TRUE(encode(&more));
  EXPECT_EQ(more.size, 0u);
  EXPECT_EQ(more.status, REASON::NO_OUTPUT);
  EXPECT_EQ(session.frame_counter(), 1u);

  // A busy device is waited for.
  for (int i = 0; i < 3; ++i)
    GetMfxState().encode_results.push_back(MFX_WRN_DEVICE_BUSY);
  webrtc::EncodeResult busy(0);
  EXPECT_TRUE(encode(&busy));
  EXPECT_EQ(busy.status, REASON::SUCCESS);
  EXPECT_EQ(slept_ms_, 3u);

  // A larger buffer keeps what was already written at its start.
  const size_t before = output.size();
  GetMfxState().encode_results.push_back(MFX_ERR_NOT_ENOUGH_BUFFER);
  GetMfxState().partial = {0, 0, 0, 1, 0x09, 0xf0};
  GetMfxState().grown_kb = 4000;
  webrtc::EncodeResult grown(0);
  EXPECT_TRUE(encode(&grown));
  EXPECT_GE(output.size(), 4000000u);
  EXPECT_GT(output.size(), before);
  ASSERT_GT(grown.size, 6u);
  EXPECT_EQ(std::vector<uint8_t>(grown.data, grown.data + 6), GetMfxState().partial);

  // A runtime that keeps asking for more: a bounded failure.
  GetMfxState().partial.clear();
  GetMfxState().grown_kb = 0;
  for (int i = 0; i < 10; ++i)
    GetMfxState().encode_results.push_back(MFX_ERR_NOT_ENOUGH_BUFFER);
  webrtc::EncodeResult endless(0);
  EXPECT_FALSE(encode(&endless));
  EXPECT_NE(log_.Text().find("[ENCODER] QsvEnc::Encode - Error: EncodeFrameAsync : "
                             "MFX_ERR_NOT_ENOUGH_BUFFER (-5)"),
            std::string::npos);
  GetMfxState().encode_results.clear();
  // A device that stays busy, and an unknown error.
  for (int i = 0; i < kQsvBusyRetries + 1; ++i)
    GetMfxState().encode_results.push_back(MFX_WRN_DEVICE_BUSY);
  webrtc::EncodeResult stuck(0);
  EXPECT_FALSE(encode(&stuck));
  GetMfxState().encode_results.clear();
  GetMfxState().encode_results.push_back(MFX_ERR_DEVICE_FAILED);
  webrtc::EncodeResult failed(0);
  EXPECT_FALSE(encode(&failed));
  EXPECT_NE(log_.Text().find("EncodeFrameAsync : MFX_ERR_DEVICE_FAILED (-17)"), std::string::npos);
  // A sync point that never completes.
  GetMfxState().sync_result = MFX_WRN_IN_EXECUTION;
  webrtc::EncodeResult unsynced(0);
  EXPECT_FALSE(encode(&unsynced));
  EXPECT_EQ(GetMfxState().sync_waits.back(), kQsvSyncTimeoutMs);
  GetMfxState().sync_result = MFX_ERR_NONE;

  // A frame smaller than the session is refused, not over-read.
  webrtc::EncodeResult small(0);
  EXPECT_FALSE(session.Encode(*Picture(160, 90, 1), &output, &small));
  EXPECT_EQ(small.status, REASON::INVALID_BUFFER_SIZE);

  // Surfaces the runtime never lets go of: a bounded wait.
  GetMfxState().keep_surfaces_locked = true;
  slept_ms_ = 0;
  for (int i = 0; i < GetMfxState().frames_suggested; ++i) {
    webrtc::EncodeResult r(0);
    EXPECT_TRUE(encode(&r));
  }
  webrtc::EncodeResult none(0);
  EXPECT_FALSE(encode(&none));
  EXPECT_NE(log_.Text().find("[ENCODER] QsvEnc::Encode - Error: Get Free Surface"),
            std::string::npos);
  EXPECT_EQ(slept_ms_, 10u * kQsvSurfaceWaits);
}

TEST_F(QsvTest, RateAndSizeChanges) {
  QsvEnc session;
  EXPECT_FALSE(session.Resize(640, 360)) << "no encoder";
  ASSERT_TRUE(session.Create(Config()));
  EXPECT_TRUE(session.Reconfig(30, 3000000, false));
  EXPECT_TRUE(GetMfxState().resets.empty());
  EXPECT_TRUE(session.Reconfig(30, 3000001, false));
  ASSERT_EQ(GetMfxState().resets.size(), 1u);
  EXPECT_EQ(GetMfxState().resets[0].mfx.TargetKbps, 3000);
  EXPECT_TRUE(session.Reconfig(60, 70000000, false));
  const mfxInfoMFX& high = GetMfxState().resets[1].mfx;
  EXPECT_EQ(high.BRCParamMultiplier, 2);
  EXPECT_EQ(uint32_t{high.TargetKbps} * high.BRCParamMultiplier, 70000u);
  EXPECT_EQ(high.FrameInfo.FrameRateExtN, 60u);
  GetMfxState().reset_results.push_back(MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
  EXPECT_FALSE(session.Reconfig(30, 1000000, false));
  EXPECT_NE(log_.Text().find("[ENCODER] QsvEnc::Reconfig - Error: MFXVideoENCODE::Reset - "
                             "MFX_ERR_INCOMPATIBLE_VIDEO_PARAM (-14)"),
            std::string::npos);

  EXPECT_TRUE(session.Resize(320, 180));
  EXPECT_TRUE(session.Resize(0, 180));
  EXPECT_EQ(GetMfxState().inits.size(), 1u);
  ASSERT_TRUE(session.Resize(640, 360));
  EXPECT_EQ(GetMfxState().inits.size(), 2u) << "a size change makes the session anew";
  EXPECT_EQ(GetMfxState().joins, 2);
  EXPECT_EQ(GetMfxState().disjoins, 1);
  EXPECT_EQ(session.GetWidth(), 640u);
  // A failed re-creation leaves the session at its old size, still encoding.
  GetMfxState().encoder_init_results.push_back(MFX_ERR_INVALID_VIDEO_PARAM);
  EXPECT_FALSE(session.Resize(1280, 720));
  EXPECT_EQ(session.GetWidth(), 640u);
  std::vector<uint8_t> output;
  webrtc::EncodeResult result(0);
  EXPECT_TRUE(session.Encode(*Picture(640, 360, 9), &output, &result));
}

TEST_F(QsvTest, OddPictureSizesEncodeOnAnEvenSession) {
  webrtc::QsvEncoderH264 encoder(rtc::SdpVideoFormat("H264"), true);
  EXPECT_EQ(fake::DeliveredSizes(encoder, 321, 181, 3),
            (std::vector<std::pair<uint32_t, uint32_t>>(3, {320, 180})));
  EXPECT_TRUE(QsvEncUsable());
  QsvEnc odd;
  EXPECT_FALSE(odd.Create(Config(321, 181))) << "the runtime refuses odd sizes itself";
}

// The rate controller moves the target several times a second: each change
// must stay a rate change, never a new sequence with a key frame.
TEST_F(QsvTest, RateChangesMakeNoKeyFrames) {
  QsvEnc session;
  ASSERT_TRUE(session.Create(Config()));
  std::vector<uint8_t> output;
  std::vector<int32_t> types;
  for (int n = 0; n < 12; ++n) {
    if (n > 1) {
      ASSERT_TRUE(session.Reconfig(n % 2 ? 30 : 29, 2000000 + 37000 * n, false));
    }
    webrtc::EncodeResult result(0);
    ASSERT_TRUE(session.Encode(*Picture(320, 180, static_cast<uint8_t>(n)), &output, &result));
    types.push_back(result.frame_type);
  }
  EXPECT_EQ(GetMfxState().resets.size(), 10u);
  EXPECT_EQ(GetMfxState().resets_with_key_frame, 0);
  for (int n = 0; n < 12; ++n)
    EXPECT_EQ(types[n], n == 0 ? 1 : 2) << n;
  for (int n = 0; n < 12; ++n)
    EXPECT_EQ(GetMfxState().output_types[n] & MFX_FRAMETYPE_IDR, n == 0 ? MFX_FRAMETYPE_IDR : 0)
        << n;
}

TEST(MfxStatusTest, Texts) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {-3, "MFX_ERR_UNSUPPORTED (-3)"},
      {12, "MFX_ERR_NONE_PARTIAL_OUTPUT (12)"},
      {-10000, "MFX_ERR_MORE_DATA_SUBMIT_TASK (-10000)"},
      {0, "MFX_ERR_NONE (0)"},
      {99, "99"},
      {-22, "MFX_ERR_REALLOC_SURFACE (-22)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MfxStatusToString(static_cast<mfxStatus>(c.status)), c.text);
}

TEST_F(QsvTest, EncoderDeliversAndSwitchesOff) {
  const rtc::VideoCodec codec = fake::H264Codec(320, 180, 600);
  const rtc::VideoEncoder::Settings& settings = fake::kEncoderSettings;
  struct Mode {
    rtc::SdpVideoFormat::Parameters parameters;
    int mode;
  } modes[] = {{{{"packetization-mode", "1"}}, 1}, {{{"packetization-mode", "0"}}, 0}, {{}, 0}};
  for (const Mode& m : modes) {
    webrtc::QsvEncoderH264 encoder(rtc::SdpVideoFormat("H264", m.parameters), false);
    fake::RecordingCallback recorder;
    encoder.RegisterEncodeCompleteCallback(&recorder);
    ASSERT_EQ(encoder.InitEncode(&codec, settings), 0);
    for (uint32_t n = 0; n < 3; ++n)
      ASSERT_EQ(encoder.Encode(rtc::VideoFrame(Picture(320, 180, static_cast<uint8_t>(n)), n, n),
                               nullptr),
                0);
    EXPECT_EQ(recorder.keys, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(recorder.idr, recorder.keys);
    EXPECT_EQ(recorder.modes, std::vector<int>(3, m.mode));
    // One failed encode right after a good frame throws at once.
    GetMfxState().encode_results.push_back(MFX_ERR_DEVICE_FAILED);
    try {
      encoder.Encode(rtc::VideoFrame(Picture(320, 180, 7), 9, 9), nullptr);
      FAIL();
    } catch (const webrtc::EncoderException& e) {
      EXPECT_EQ(e.message(), "REASON::UNKNOWN (-1)");
      EXPECT_STREQ(e.location().function, "webrtc::QsvEncoderH264::Encode");
    }
    EXPECT_TRUE(QsvEncUsable());
    EXPECT_THROW(encoder.Encode(rtc::VideoFrame(), nullptr), webrtc::EncoderException);
  }
  // A session that cannot be made switches Quick Sync off for the run.
  GetMfxState().encoder_init_results.push_back(MFX_ERR_UNSUPPORTED);
  webrtc::QsvEncoderH264 encoder(rtc::SdpVideoFormat("H264"), true);
  EXPECT_EQ(encoder.InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_FALSE(QsvEncUsable());
  EXPECT_EQ(EncoderEventCount("WebRTC.Video.QsvEncoderH264.Event", 1), 1);
  EXPECT_EQ(EncoderEventCount("WebRTC.Video.QsvEncoderH264.Event", 0), 4);
}

}  // namespace
}  // namespace vesk

// A Conductor streaming a test game to the in-process webrtcbin viewer with
// hardware encoding wanted, over the fake NVIDIA runtime and the fake Media
// SDK dispatcher (both encode real H.264): the viewer decodes what NVENC,
// then Quick Sync, then OpenH264 sent, as each hardware encoder fails
// mid-stream; and a second session whose hardware encoders both fail to
// initialise plays on OpenH264. The picture keeps its size throughout.

#include <gtest/gtest.h>

#include <fstream>

#include "agent/conductor/conductor_test_support.h"
#include "agent/conductor/viewer_session_test_support.h"
#include "common/src/config_values.h"
#include "common/src/encoder/encoder_health.h"
#include "common/src/encoder/fakes/fake_mfx.h"
#include "common/src/encoder/fakes/fake_nvenc.h"
#include "common/src/encoder/fakes/sysfs_fixture.h"
#include "common/src/encoder/gpu_device.h"
#include "common/src/encoder/hardware_encoders.h"
#include "common/src/encoder/hardware_support.h"
#include "common/src/encoder/nvenc.h"
#include "common/src/encoder/nvenc_runtime.h"
#include "common/src/encoder/qsv_enc.h"
#include "common/src/viewer_requests.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"
#include "testing/viewer/webrtcbin_viewer.h"

namespace vesk {
namespace {

using rtc::test::PumpUntil;

int g_device_tag;

// The GPU devices: a CUDA context for the fake NVIDIA runtime, a VA display
// for the fake dispatcher; both only need to be there.
class FakeDevice : public GpuDevice {
 public:
  void* handle() const override { return &g_device_tag; }
};

class HwEncoderStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::Thread::WrapCurrent();
    fake::ResetNvencState();
    fake::ResetMfxState();
    sysfs_.AddDevice("0000:00:02.0", kIntelVendorId, 0x9a49);
    sysfs_.AddDevice("0000:01:00.0", kNvidiaVendorId, 0x2204);
    SetSysfsRootForTesting(sysfs_.root());
    SetGpuDeviceOpenerForTesting([](const GpuAdapter&) -> std::unique_ptr<GpuDevice> {
      return std::make_unique<FakeDevice>();
    });
    NvencRuntime::Get().SetLibraryForTesting(FAKE_NVENC_PATH);
    SetNvidiaVersionFileForTesting("/nonexistent/nvidia/version");
    ResetNvEncCheckForTesting();
    ResetQsvEncCheckForTesting();
    ResetEncoderHealthForTesting();
    RegisterHardwareEncoders();
    saved_ = Settings();
    AgentSettings& settings = MutableSettingsForStartup();
    settings.enable_nvenc = true;
    settings.enable_qsvenc = true;
    settings.degradation_preference = 2;  // keep the resolution: no ladder
    GetViewerRequests().hardware_encoding = true;
  }
  void TearDown() override {
    GetViewerRequests().hardware_encoding = false;
    MutableSettingsForStartup() = saved_;
    SetNvEncProvider({});
    SetQsvEncProvider({});
    ResetNvEncCheckForTesting();
    ResetQsvEncCheckForTesting();
    ResetEncoderHealthForTesting();
    NvencRuntime::Get().SetLibraryForTesting("");
    SetNvidiaVersionFileForTesting("");
    SetGpuDeviceOpenerForTesting(nullptr);
    SetSysfsRootForTesting("");
  }

  // Streams the game to a new viewer; `body` runs while it plays.
  void Stream(const std::string& entry,
              const std::function<void(viewer::WebrtcbinViewer&, test::ViewerRelay&)>& body) {
    test::TestGame game(entry, 640, 360);
    game.Start();
    test::FakeClient client;
    test::FakeMainWnd main_window;
    test::FakeGameLink link;
    auto conductor = test::MakeLoopbackConductor(entry, &client, &main_window, &link);
    ASSERT_TRUE(conductor);
    conductor->room().room_id_ = "room-1";
    conductor->room().room_state_ = GRS_PEER_CONNECTING;
    viewer::WebrtcbinViewer viewer;
    ASSERT_TRUE(viewer.Start());
    test::ViewerRelay relay(&client, &viewer, conductor.get());
    ASSERT_EQ(conductor->InitRTC("[]"), EINITRTC_OK);
    conductor->CreateOffer();
    ASSERT_TRUE(PumpUntil([&] {
      relay.Relay();
      return conductor->room().room_state_ == GRS_PEER_CONNECTED;
    })) << log_.Text();
    body(viewer, relay);
    conductor->Close();
    viewer.Stop();
    game.Stop();
  }

  // Waits until the viewer has decoded `more` further frames at the game's size.
  static void ExpectFramesGoOn(viewer::WebrtcbinViewer& viewer,
                               test::ViewerRelay& relay,
                               int more,
                               const std::string& what) {
    const int start = viewer.video_frames();
    EXPECT_TRUE(PumpUntil([&] {
      relay.Relay();
      return viewer.video_frames() >= start + more;
    })) << what
        << ": " << viewer.video_frames() - start << " frames";
    EXPECT_EQ(viewer.video_width(), 640) << what;
    EXPECT_EQ(viewer.video_height(), 360) << what;
  }

  bool LogHas(const std::string& line) { return log_.Text().find(line) != std::string::npos; }

  test::MainLogCapture log_;
  fake::SysfsFixture sysfs_;
  AgentSettings saved_;
};

TEST_F(HwEncoderStreamingTest, MidStreamFailuresFallBackWithoutAStop) {
  const std::string entry = "K2_TEST/user1/hw/3/" + std::to_string(getpid());
  Stream(entry, [&](viewer::WebrtcbinViewer& viewer, test::ViewerRelay& relay) {
    // NVENC first: the viewer decodes the fake's output.
    ExpectFramesGoOn(viewer, relay, 15, "nvenc");
    EXPECT_TRUE(LogHas("[ENCODER] webrtc::EncoderAdapter::CreateEncoder - [nvenc_h264] Success."))
        << log_.Text();
    EXPECT_GE(fake::GetNvencState().pic_sizes.size(), 15u);
    EXPECT_EQ(fake::GetNvencState().pic_sizes.back(), (std::pair<uint32_t, uint32_t>{640, 360}));
    EXPECT_TRUE(fake::GetMfxState().output_types.empty());

    // NVENC's input can no longer be mapped: Quick Sync takes over.
    fake::GetNvencState().lock_without_memory = true;
    ASSERT_TRUE(PumpUntil([&] {
      relay.Relay();
      return fake::GetMfxState().output_types.size() >= 5;
    })) << log_.Text();
    EXPECT_TRUE(
        LogHas("[ENCODER] webrtc::EncoderAdapter::Encode - [nvenc_h264] Failed "
               "reason(REASON::FAILED_MAP (-8)), webrtc::NvEncoderH264::Encode@"));
    EXPECT_TRUE(LogHas("[ENCODER] webrtc::EncoderAdapter::CreateEncoder - [qsv_h264] Success."));
    ExpectFramesGoOn(viewer, relay, 15, "qsv");
    EXPECT_TRUE(NvEncUsable()) << "an encode failure leaves NVENC to other streams";

    // The Quick Sync device fails too: OpenH264 goes on.
    fake::GetMfxState().sync_result = MFX_ERR_DEVICE_FAILED;
    ASSERT_TRUE(PumpUntil([&] {
      relay.Relay();
      return LogHas("[ENCODER] webrtc::EncoderAdapter::CreateEncoder - [OpenH264] Success.");
    })) << log_.Text();
    EXPECT_TRUE(LogHas("[ENCODER] QsvEnc::Encode - Error: SyncOperation"));
    ExpectFramesGoOn(viewer, relay, 15, "openh264");
  });
}

TEST_F(HwEncoderStreamingTest, InitialisationFailuresFallBackAndSwitchTheHardwareOff) {
  // The NVIDIA runtime refuses sessions, the Quick Sync encoder its
  // parameters.
  for (int i = 0; i < 8; ++i) {
    fake::GetNvencState().failures["nvEncOpenEncodeSessionEx"].push_back(NV_ENC_ERR_OUT_OF_MEMORY);
    fake::GetMfxState().encoder_init_results.push_back(MFX_ERR_INVALID_VIDEO_PARAM);
  }
  const std::string entry = "K2_TEST/user1/hwinit/3/" + std::to_string(getpid());
  Stream(entry, [&](viewer::WebrtcbinViewer& viewer, test::ViewerRelay& relay) {
    ExpectFramesGoOn(viewer, relay, 15, "openh264 after both failed");
    EXPECT_TRUE(
        LogHas("[ENCODER] NvEnc::Create - Error: NVENCSTATUS(10), "
               "nvEncOpenEncodeSessionEx failed"))
        << log_.Text();
    EXPECT_TRUE(
        LogHas("[ENCODER] webrtc::EncoderAdapter::InitEncodeImpl - [nvenc_h264] Failed "
               "reason(-1)."));
    EXPECT_TRUE(
        LogHas("[ENCODER] QsvEnc::Create - Error: Encoder Init failed: "
               "MFX_ERR_INVALID_VIDEO_PARAM (-15)"));
    EXPECT_TRUE(LogHas("[ENCODER] webrtc::EncoderAdapter::InitEncodeImpl - [OpenH264] 640x360"));
    EXPECT_FALSE(NvEncUsable());
    EXPECT_FALSE(QsvEncUsable());
  });
}

}  // namespace
}  // namespace vesk

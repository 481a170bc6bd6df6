// The real runtimes on a machine without the hardware (every build machine
// here): the encoder adapter falls back to OpenH264 and the log says why;
// and the real Media SDK dispatcher, with an Intel adapter listed but no GPU
// runtime behind it, refuses the main session.

#include <gtest/gtest.h>

#include "agent/media/main_log_capture.h"
#include "common/src/encoder/encoder_adapter.h"
#include "common/src/encoder/encoder_enums.h"
#include "common/src/encoder/fakes/sysfs_fixture.h"
#include "common/src/encoder/gpu_device.h"
#include "common/src/encoder/hardware_encoders.h"
#include "common/src/encoder/hardware_support.h"
#include "common/src/encoder/nvenc.h"
#include "common/src/encoder/qsv_enc.h"

namespace vesk {
namespace {

int g_display_tag;

class FakeVaDevice : public GpuDevice {
 public:
  void* handle() const override { return &g_display_tag; }
};

TEST(HardwareAbsentTest, AdapterFallsBackToSoftwareAndSaysWhy) {
  test::MainLogCapture log;
  ResetNvEncCheckForTesting();
  ResetQsvEncCheckForTesting();
  RegisterHardwareEncoders();
  int nvenc_reason = 0;
  int qsv_reason = 0;
  if (NvEncIsSupported(&nvenc_reason) || QsvEncIsSupported(&qsv_reason))
    GTEST_SKIP() << "this machine has a hardware encoder";
  EncoderSwitches switches;
  switches.hardware_wanted = true;
  switches.nvenc_enabled = true;
  switches.qsv_enabled = true;
  webrtc::EncoderAdapter adapter(rtc::CreateBuiltinVideoEncoderFactory(),
                                 rtc::SdpVideoFormat("H264"), switches, nullptr);
  EXPECT_EQ(adapter.GetEncoderInfo().implementation_name, "OpenH264");
  EXPECT_FALSE(adapter.hardware_wanted());
  const std::string text = log.Text();
  EXPECT_NE(text.find("[ENCODER] nvenc_is_supported - Error: NVENC library file is not found. "
                      "Please ensure NV driver is installed."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ENCODER] D3D11Common::Create - [Intel] Error: "), std::string::npos)
      << text;
  EXPECT_EQ(nvenc_reason, ERR_MODULE_NOT_FOUND);
  EXPECT_NE(qsv_reason, ERR_SUCCESS);
  SetNvEncProvider({});
  SetQsvEncProvider({});
}

TEST(HardwareAbsentTest, RealDispatcherWithoutRuntimeRefusesTheSession) {
  test::MainLogCapture log;
  fake::SysfsFixture sysfs;
  sysfs.AddDevice("0000:00:02.0", kIntelVendorId, 0x9a49);
  SetSysfsRootForTesting(sysfs.root());
  SetGpuDeviceOpenerForTesting([](const GpuAdapter&) -> std::unique_ptr<GpuDevice> {
    return std::make_unique<FakeVaDevice>();
  });
  ResetQsvEncCheckForTesting();
  int32_t reason = 0;
  if (QsvEnc::IsSupported(&reason))
    GTEST_SKIP() << "this machine has a Quick Sync runtime";
  EXPECT_TRUE(reason == ERR_UNSUPPORTED_FEATURE || reason == ERR_FAILED_CREATE_MAIN_SESSION)
      << reason;
  EXPECT_NE(log.Text().find("[ENCODER] QsvEnc::Internal::CreateSessionImpl Init session failed: "),
            std::string::npos)
      << log.Text();
  QsvEnc session;
  QsvConfig config;
  config.width = 320;
  config.height = 180;
  config.frame_rate = 30;
  config.bitrate = 1000000;
  EXPECT_FALSE(session.Create(config));
  ResetQsvEncCheckForTesting();
  SetGpuDeviceOpenerForTesting(nullptr);
  SetSysfsRootForTesting("");
}

}  // namespace
}  // namespace vesk

// The real Media SDK dispatcher on this machine: with an Intel adapter
// listed but no GPU runtime behind it, the check answers "not supported"
// with the runtime's refusal, and a session is never made.

#include <gtest/gtest.h>

#include "agent/media/main_log_capture.h"
#include "common/src/encoder/encoder_enums.h"
#include "common/src/encoder/fakes/sysfs_fixture.h"
#include "common/src/encoder/gpu_device.h"
#include "common/src/encoder/qsv_enc.h"

namespace vesk {
namespace {

int g_display_tag;

class FakeVaDevice : public GpuDevice {
 public:
  void* handle() const override { return &g_display_tag; }
};

TEST(QsvRuntimeTest, NoHardwareRuntimeMeansNotSupported) {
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

#include "agent/media/vesk_audio_device_module.h"

#include "agent/media/main_log_capture.h"
#include "common/src/config_values.h"
#include "gtest/gtest.h"

namespace vesk {
namespace {

TEST(VeskAudioDeviceModuleTest, PlayoutAndRecordingNeedTheirInit) {
  auto adm = VeskAudioDeviceModule::Create();
  EXPECT_EQ(adm->StartPlayout(), -1);
  EXPECT_FALSE(adm->Playing());
  EXPECT_EQ(adm->SetPlayoutDevice(uint16_t{0}), 0);
  EXPECT_EQ(adm->InitPlayout(), 0);
  EXPECT_EQ(adm->SetPlayoutDevice(uint16_t{0}), -1);
  EXPECT_EQ(adm->StartPlayout(), 0);
  EXPECT_TRUE(adm->Playing());
  EXPECT_EQ(adm->StopPlayout(), 0);
  EXPECT_FALSE(adm->Playing());

  EXPECT_EQ(adm->StartRecording(), -1);
  EXPECT_EQ(adm->InitRecording(), 0);
  EXPECT_EQ(adm->SetRecordingDevice(uint16_t{0}), -1);
  EXPECT_EQ(adm->StartRecording(), 0);
  EXPECT_TRUE(adm->Recording());
}

// Its calls are traced in the main log at the detailed level, never on the
// agent's standard output.
TEST(VeskAudioDeviceModuleTest, CallsAreTracedInTheLogAtTheDetailedLevel) {
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    test::MainLogCapture log;
    MutableSettingsForStartup().log_level = level;
    ::testing::internal::CaptureStdout();
    auto adm = VeskAudioDeviceModule::Create();
    EXPECT_EQ(adm->Init(), 0);
    EXPECT_EQ(adm->Terminate(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.Count("AudioDeviceModule::Create()"), level > 1 ? 1 : 0) << log.Text();
    EXPECT_EQ(log.Count("AudioDeviceModule::Terminate()"), level > 1 ? 1 : 0) << log.Text();
  }
  MutableSettingsForStartup().log_level = 1;
}

TEST(VeskAudioDeviceModuleTest, FixedAnswers) {
  auto adm = VeskAudioDeviceModule::Create();
  uint32_t volume = 1;
  EXPECT_EQ(adm->MicrophoneVolume(&volume), 0);
  EXPECT_EQ(volume, 14392u);
  EXPECT_EQ(adm->SetMicrophoneVolume(77), 0);
  EXPECT_EQ(adm->MicrophoneVolume(&volume), 0);
  EXPECT_EQ(volume, 77u);
  EXPECT_EQ(adm->MaxMicrophoneVolume(&volume), 0);
  EXPECT_EQ(volume, 14392u);
  bool available = false;
  EXPECT_EQ(adm->StereoPlayoutIsAvailable(&available), 0);
  EXPECT_TRUE(available);
  EXPECT_EQ(adm->StereoRecordingIsAvailable(&available), 0);
  EXPECT_FALSE(available);
  EXPECT_EQ(adm->SetStereoRecording(true), -1);
  EXPECT_EQ(adm->SetStereoRecording(false), 0);
  bool muted = true;  // written even though there is nothing to say
  EXPECT_EQ(adm->SpeakerMute(&muted), 0);
  EXPECT_FALSE(muted);
  EXPECT_FALSE(adm->Initialized());
  EXPECT_EQ(adm->EnableBuiltInAEC(true), -1);
  EXPECT_EQ(adm->GetPlayoutUnderrunCount(), -1);
}

}  // namespace
}  // namespace vesk

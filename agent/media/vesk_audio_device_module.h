#pragma once

#include <cstdint>
#include <memory>

#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/peer_connection_interface.h"

namespace vesk {

// Receives recorded audio from, and hands playout audio to, an audio device
// module. The agent's module never calls it.
class AudioTransport {
 public:
  virtual ~AudioTransport() = default;
};

// The audio device module given to a Conductor's peer-connection factory. It
// opens no device: it only records a few flags and answers queries with fixed
// values, so the agent neither records from a microphone nor plays received
// audio. Each call writes its name to standard output, as device modules of
// this kind traditionally do, which makes the factory's use of it visible.
// Out-parameters are always written (with false or 0 where there is nothing
// to say).
class VeskAudioDeviceModule : public rtc::AudioDeviceModule {
 public:
  enum class AudioLayer { kPlatformDefault, kDummy };
  enum class WindowsDeviceType { kDefaultCommunicationDevice, kDefaultDevice };
  static constexpr uint32_t kMaxMicrophoneVolume = 14392;

  static std::shared_ptr<VeskAudioDeviceModule> Create();

  int32_t ActiveAudioLayer(AudioLayer* layer) const;
  int32_t RegisterAudioCallback(AudioTransport* transport);
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const;
  int16_t PlayoutDevices();
  int16_t RecordingDevices();
  int32_t PlayoutDeviceName(uint16_t index, char name[128], char guid[128]);
  int32_t RecordingDeviceName(uint16_t index, char name[128], char guid[128]);
  int32_t SetPlayoutDevice(uint16_t index);
  int32_t SetPlayoutDevice(WindowsDeviceType device);
  int32_t SetRecordingDevice(uint16_t index);
  int32_t SetRecordingDevice(WindowsDeviceType device);
  int32_t PlayoutIsAvailable(bool* available);
  int32_t InitPlayout();
  bool PlayoutIsInitialized() const;
  int32_t RecordingIsAvailable(bool* available);
  int32_t InitRecording();
  bool RecordingIsInitialized() const;
  int32_t StartPlayout();
  int32_t StopPlayout();
  bool Playing() const;
  int32_t StartRecording();
  int32_t StopRecording();
  bool Recording() const;
  int32_t InitSpeaker();
  bool SpeakerIsInitialized() const;
  int32_t InitMicrophone();
  bool MicrophoneIsInitialized() const;
  int32_t SpeakerVolumeIsAvailable(bool* available);
  int32_t SetSpeakerVolume(uint32_t volume);
  int32_t SpeakerVolume(uint32_t* volume) const;
  int32_t MaxSpeakerVolume(uint32_t* max_volume) const;
  int32_t MinSpeakerVolume(uint32_t* min_volume) const;
  int32_t MicrophoneVolumeIsAvailable(bool* available);
  int32_t SetMicrophoneVolume(uint32_t volume);
  int32_t MicrophoneVolume(uint32_t* volume) const;
  int32_t MaxMicrophoneVolume(uint32_t* max_volume) const;
  int32_t MinMicrophoneVolume(uint32_t* min_volume) const;
  int32_t SpeakerMuteIsAvailable(bool* available);
  int32_t SetSpeakerMute(bool enable);
  int32_t SpeakerMute(bool* enabled) const;
  int32_t MicrophoneMuteIsAvailable(bool* available);
  int32_t SetMicrophoneMute(bool enable);
  int32_t MicrophoneMute(bool* enabled) const;
  int32_t StereoPlayoutIsAvailable(bool* available) const;
  int32_t SetStereoPlayout(bool enable);
  int32_t StereoPlayout(bool* enabled) const;
  int32_t StereoRecordingIsAvailable(bool* available) const;
  int32_t SetStereoRecording(bool enable);
  int32_t StereoRecording(bool* enabled) const;
  int32_t PlayoutDelay(uint16_t* delay_ms) const;
  bool BuiltInAECIsAvailable() const { return false; }
  bool BuiltInAGCIsAvailable() const { return false; }
  bool BuiltInNSIsAvailable() const { return false; }
  int32_t EnableBuiltInAEC(bool) { return -1; }
  int32_t EnableBuiltInAGC(bool) { return -1; }
  int32_t EnableBuiltInNS(bool) { return -1; }
  int32_t GetPlayoutUnderrunCount() const { return -1; }

 private:
  VeskAudioDeviceModule() = default;

  mutable rtc::Mutex state_mutex_;
  bool playout_initialized_ RTC_GUARDED_BY(state_mutex_) = false;
  bool recording_initialized_ RTC_GUARDED_BY(state_mutex_) = false;
  bool playing_ RTC_GUARDED_BY(state_mutex_) = false;
  bool recording_ RTC_GUARDED_BY(state_mutex_) = false;
  uint32_t microphone_volume_ RTC_GUARDED_BY(state_mutex_) = kMaxMicrophoneVolume;

  rtc::Mutex callback_mutex_;
  AudioTransport* transport_ RTC_GUARDED_BY(callback_mutex_) = nullptr;
};

}  // namespace vesk

#include "agent/media/vesk_audio_device_module.h"

#include <cstring>

#include "common/src/config_values.h"
#include "common/src/logger.h"

namespace vesk {

namespace {

// Each call the real-time layer makes, in the main log at the detailed level
// (the module does nothing else worth a line).
void Trace(const char* line) {
  if (Settings().log_level > 1)
    LOG_MAIN << "AudioDeviceModule::" << line;
}

int32_t Answer(bool* out, bool value) {
  if (out)
    *out = value;
  return 0;
}

int32_t Answer(uint32_t* out, uint32_t value) {
  if (out)
    *out = value;
  return 0;
}

}  // namespace

std::shared_ptr<VeskAudioDeviceModule> VeskAudioDeviceModule::Create() {
  Trace("Create()");
  std::shared_ptr<VeskAudioDeviceModule> module(new VeskAudioDeviceModule());
  Trace("Initialize()");
  Trace("SetSendBuffer()");
  return module;
}

int32_t VeskAudioDeviceModule::ActiveAudioLayer(AudioLayer* layer) const {
  Trace("Create()");
  if (layer)
    *layer = AudioLayer::kDummy;
  return 0;
}

int32_t VeskAudioDeviceModule::RegisterAudioCallback(AudioTransport* transport) {
  Trace("RegisterAudioCallback()");
  rtc::MutexLock lock(&callback_mutex_);
  transport_ = transport;
  return 0;
}

int32_t VeskAudioDeviceModule::Init() {
  Trace("Init()");
  return 0;
}

int32_t VeskAudioDeviceModule::Terminate() {
  Trace("Terminate()");
  return 0;
}

bool VeskAudioDeviceModule::Initialized() const {
  Trace("Initialized()");
  return false;
}

int16_t VeskAudioDeviceModule::PlayoutDevices() {
  Trace("PlayoutDevices()");
  return 0;
}

int16_t VeskAudioDeviceModule::RecordingDevices() {
  Trace("RecordingDevices()");
  return 0;
}

int32_t VeskAudioDeviceModule::PlayoutDeviceName(uint16_t, char name[128], char guid[128]) {
  Trace("PlayoutDeviceName()");
  if (name)
    name[0] = '\0';
  if (guid)
    guid[0] = '\0';
  return 0;
}

int32_t VeskAudioDeviceModule::RecordingDeviceName(uint16_t, char name[128], char guid[128]) {
  Trace("RecordingDeviceName()");
  if (name)
    name[0] = '\0';
  if (guid)
    guid[0] = '\0';
  return 0;
}

int32_t VeskAudioDeviceModule::SetPlayoutDevice(uint16_t) {
  Trace("SetPlayoutDevice()");
  rtc::MutexLock lock(&state_mutex_);
  return playout_initialized_ ? -1 : 0;
}

int32_t VeskAudioDeviceModule::SetPlayoutDevice(WindowsDeviceType) {
  Trace("SetPlayoutDevice()");
  return 0;
}

int32_t VeskAudioDeviceModule::SetRecordingDevice(uint16_t) {
  Trace("SetRecordingDevice()");
  rtc::MutexLock lock(&state_mutex_);
  return recording_initialized_ ? -1 : 0;
}

int32_t VeskAudioDeviceModule::SetRecordingDevice(WindowsDeviceType) {
  Trace("SetRecordingDevice()");
  return 0;
}

int32_t VeskAudioDeviceModule::PlayoutIsAvailable(bool* available) {
  Trace("PlayoutIsAvailable()");
  return Answer(available, false);
}

int32_t VeskAudioDeviceModule::InitPlayout() {
  Trace("InitPlayout()");
  rtc::MutexLock lock(&state_mutex_);
  playout_initialized_ = true;
  return 0;
}

bool VeskAudioDeviceModule::PlayoutIsInitialized() const {
  Trace("PlayoutIsInitialized()");
  rtc::MutexLock lock(&state_mutex_);
  return playout_initialized_;
}

int32_t VeskAudioDeviceModule::RecordingIsAvailable(bool* available) {
  Trace("RecordingIsAvailable()");
  return Answer(available, false);
}

int32_t VeskAudioDeviceModule::InitRecording() {
  Trace("InitRecording()");
  rtc::MutexLock lock(&state_mutex_);
  recording_initialized_ = true;
  return 0;
}

bool VeskAudioDeviceModule::RecordingIsInitialized() const {
  Trace("RecordingIsInitialized()");
  rtc::MutexLock lock(&state_mutex_);
  return recording_initialized_;
}

int32_t VeskAudioDeviceModule::StartPlayout() {
  Trace("StartPlayout()");
  rtc::MutexLock lock(&state_mutex_);
  if (!playout_initialized_)
    return -1;
  playing_ = true;
  return 0;
}

int32_t VeskAudioDeviceModule::StopPlayout() {
  Trace("StopPlayout()");
  rtc::MutexLock lock(&state_mutex_);
  playing_ = false;
  return 0;
}

bool VeskAudioDeviceModule::Playing() const {
  Trace("Playing()");
  rtc::MutexLock lock(&state_mutex_);
  return playing_;
}

int32_t VeskAudioDeviceModule::StartRecording() {
  Trace("StartRecording()");
  rtc::MutexLock lock(&state_mutex_);
  if (!recording_initialized_)
    return -1;
  recording_ = true;
  return 0;
}

int32_t VeskAudioDeviceModule::StopRecording() {
  Trace("StopRecording()");
  rtc::MutexLock lock(&state_mutex_);
  recording_ = false;
  return 0;
}

bool VeskAudioDeviceModule::Recording() const {
  Trace("Recording()");
  rtc::MutexLock lock(&state_mutex_);
  return recording_;
}

int32_t VeskAudioDeviceModule::InitSpeaker() {
  Trace("InitSpeaker()");
  return 0;
}

bool VeskAudioDeviceModule::SpeakerIsInitialized() const {
  Trace("SpeakerIsInitialized()");
  return false;
}

int32_t VeskAudioDeviceModule::InitMicrophone() {
  Trace("InitMicrophone()");
  return 0;
}

bool VeskAudioDeviceModule::MicrophoneIsInitialized() const {
  Trace("MicrophoneIsInitialized()");
  return false;
}

int32_t VeskAudioDeviceModule::SpeakerVolumeIsAvailable(bool* available) {
  Trace("SpeakerVolumeIsAvailable()");
  return Answer(available, true);
}

int32_t VeskAudioDeviceModule::SetSpeakerVolume(uint32_t) {
  Trace("SetSpeakerVolume()");
  return 0;
}

int32_t VeskAudioDeviceModule::SpeakerVolume(uint32_t* volume) const {
  Trace("SpeakerVolume()");
  return Answer(volume, 0u);
}

int32_t VeskAudioDeviceModule::MaxSpeakerVolume(uint32_t* max_volume) const {
  Trace("MaxSpeakerVolume()");
  return Answer(max_volume, 0u);
}

int32_t VeskAudioDeviceModule::MinSpeakerVolume(uint32_t* min_volume) const {
  Trace("MinSpeakerVolume()");
  return Answer(min_volume, 0u);
}

int32_t VeskAudioDeviceModule::MicrophoneVolumeIsAvailable(bool* available) {
  Trace("MicrophoneVolumeIsAvailable()");
  return Answer(available, true);
}

int32_t VeskAudioDeviceModule::SetMicrophoneVolume(uint32_t volume) {
  Trace("SetMicrophoneVolume()");
  rtc::MutexLock lock(&state_mutex_);
  microphone_volume_ = volume;
  return 0;
}

int32_t VeskAudioDeviceModule::MicrophoneVolume(uint32_t* volume) const {
  Trace("MicrophoneVolume()");
  rtc::MutexLock lock(&state_mutex_);
  return Answer(volume, microphone_volume_);
}

int32_t VeskAudioDeviceModule::MaxMicrophoneVolume(uint32_t* max_volume) const {
  Trace("MaxMicrophoneVolume()");
  return Answer(max_volume, kMaxMicrophoneVolume);
}

int32_t VeskAudioDeviceModule::MinMicrophoneVolume(uint32_t* min_volume) const {
  Trace("MinMicrophoneVolume()");
  return Answer(min_volume, 0u);
}

int32_t VeskAudioDeviceModule::SpeakerMuteIsAvailable(bool* available) {
  Trace("SpeakerMuteIsAvailable()");
  return Answer(available, false);
}

int32_t VeskAudioDeviceModule::SetSpeakerMute(bool) {
  Trace("SetSpeakerMute()");
  return 0;
}

int32_t VeskAudioDeviceModule::SpeakerMute(bool* enabled) const {
  Trace("SpeakerMute()");
  return Answer(enabled, false);
}

int32_t VeskAudioDeviceModule::MicrophoneMuteIsAvailable(bool* available) {
  Trace("MicrophoneMuteIsAvailable()");
  return Answer(available, false);
}

int32_t VeskAudioDeviceModule::SetMicrophoneMute(bool) {
  Trace("SetMicrophoneMute()");
  return 0;
}

int32_t VeskAudioDeviceModule::MicrophoneMute(bool* enabled) const {
  Trace("MicrophoneMute()");
  return Answer(enabled, false);
}

int32_t VeskAudioDeviceModule::StereoPlayoutIsAvailable(bool* available) const {
  Trace("StereoPlayoutIsAvailable()");
  return Answer(available, true);
}

int32_t VeskAudioDeviceModule::SetStereoPlayout(bool) {
  Trace("SetStereoPlayout()");
  return 0;
}

int32_t VeskAudioDeviceModule::StereoPlayout(bool* enabled) const {
  Trace("StereoPlayout()");
  return Answer(enabled, false);
}

int32_t VeskAudioDeviceModule::StereoRecordingIsAvailable(bool* available) const {
  Trace("StereoRecordingIsAvailable()");
  return Answer(available, false);
}

int32_t VeskAudioDeviceModule::SetStereoRecording(bool enable) {
  Trace("SetStereoRecording()");
  return enable ? -1 : 0;
}

int32_t VeskAudioDeviceModule::StereoRecording(bool* enabled) const {
  Trace("StereoRecording()");
  return Answer(enabled, false);
}

int32_t VeskAudioDeviceModule::PlayoutDelay(uint16_t* delay_ms) const {
  if (delay_ms)
    *delay_ms = 0;
  return 0;
}

}  // namespace vesk

#include "common/src/encoder/hardware_support.h"

#include <atomic>
#include <map>
#include <string>

#include "common/src/encoder/encoder_enums.h"
#include "common/src/encoder/encoder_exception.h"
#include "common/src/encoder/encoder_health.h"
#include "platform/base/mutex.h"

namespace vesk {

namespace {

std::atomic<bool> g_nvenc_usable{true};
std::atomic<bool> g_qsv_usable{true};

struct Providers {
  platform::Mutex mutex;
  HardwareEncoderProvider nvenc RTC_GUARDED_BY(mutex);
  HardwareEncoderProvider qsv RTC_GUARDED_BY(mutex);
};

Providers& GetProviders() {
  static Providers* const providers = new Providers();
  return *providers;
}

// A copy, so that a check that takes long runs without the lock.
HardwareEncoderProvider Get(HardwareEncoderProvider Providers::*which) {
  Providers& p = GetProviders();
  platform::MutexLock lock(&p.mutex);
  return p.*which;
}

void Set(HardwareEncoderProvider Providers::*which, HardwareEncoderProvider provider) {
  Providers& p = GetProviders();
  platform::MutexLock lock(&p.mutex);
  p.*which = std::move(provider);
}

bool IsSupported(HardwareEncoderProvider Providers::*which, int* last_reason) {
  const HardwareEncoderProvider provider = Get(which);
  if (!provider.is_supported) {
    if (last_reason)
      *last_reason = ERR_MODULE_NOT_FOUND;
    return false;
  }
  return provider.is_supported(last_reason);
}

std::unique_ptr<webrtc::HardwareEncoder> Create(HardwareEncoderProvider Providers::*which,
                                                const rtc::SdpVideoFormat& format,
                                                const EncoderSwitches& switches) {
  const HardwareEncoderProvider provider = Get(which);
  return provider.create ? provider.create(format, switches) : nullptr;
}

constexpr int kEventBoundary = 16;

struct Events {
  platform::Mutex mutex;
  std::map<std::pair<std::string, int>, int> counts RTC_GUARDED_BY(mutex);
};

Events& GetEvents() {
  static Events* const events = new Events();
  return *events;
}

}  // namespace

void RecordEncoderEvent(const char* histogram, int sample) {
  if (!histogram || sample < 0 || sample >= kEventBoundary)
    return;
  Events& e = GetEvents();
  platform::MutexLock lock(&e.mutex);
  ++e.counts[{histogram, sample}];
}

int EncoderEventCount(const char* histogram, int sample) {
  Events& e = GetEvents();
  platform::MutexLock lock(&e.mutex);
  const auto it = e.counts.find({histogram, sample});
  return it == e.counts.end() ? 0 : it->second;
}

void ResetEncoderEventsForTesting() {
  Events& e = GetEvents();
  platform::MutexLock lock(&e.mutex);
  e.counts.clear();
}

bool NvEncUsable() {
  return g_nvenc_usable.load();
}
bool QsvEncUsable() {
  return g_qsv_usable.load();
}
void MarkNvEncUnusable() {
  g_nvenc_usable.store(false);
}
void MarkQsvEncUnusable() {
  g_qsv_usable.store(false);
}
void ResetEncoderHealthForTesting() {
  g_nvenc_usable.store(true);
  g_qsv_usable.store(true);
}

void SetNvEncProvider(HardwareEncoderProvider provider) {
  Set(&Providers::nvenc, std::move(provider));
}
void SetQsvEncProvider(HardwareEncoderProvider provider) {
  Set(&Providers::qsv, std::move(provider));
}

bool NvEncIsSupported(int* last_reason) {
  return IsSupported(&Providers::nvenc, last_reason);
}
bool QsvEncIsSupported(int* last_reason) {
  return IsSupported(&Providers::qsv, last_reason);
}

std::unique_ptr<webrtc::HardwareEncoder> CreateNvEncoderH264(const rtc::SdpVideoFormat& format,
                                                             const EncoderSwitches& switches) {
  return Create(&Providers::nvenc, format, switches);
}
std::unique_ptr<webrtc::HardwareEncoder> CreateQsvEncoderH264(const rtc::SdpVideoFormat& format,
                                                              const EncoderSwitches& switches) {
  return Create(&Providers::qsv, format, switches);
}

}  // namespace vesk

namespace webrtc {

std::string EncoderException::LocationText() const {
  return std::string(location_.function ? location_.function : "") + "@" +
         (location_.file ? location_.file : "") + ":" + std::to_string(location_.line);
}

}  // namespace webrtc

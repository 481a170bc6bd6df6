#include "common/src/encoder/hardware_clock.h"

#include <chrono>
#include <thread>

#include "platform/base/mutex.h"

namespace vesk {

namespace {

struct ClockState {
  platform::Mutex mutex;
  std::function<uint32_t()> now_ms RTC_GUARDED_BY(mutex);
  std::function<void(uint32_t)> sleep_ms RTC_GUARDED_BY(mutex);
};

ClockState& State() {
  static ClockState* const state = new ClockState();
  return *state;
}

}  // namespace

uint32_t HwNowMs() {
  {
    ClockState& s = State();
    platform::MutexLock lock(&s.mutex);
    if (s.now_ms)
      return s.now_ms();
  }
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void HwSleepMs(uint32_t ms) {
  std::function<void(uint32_t)> sleep;
  {
    ClockState& s = State();
    platform::MutexLock lock(&s.mutex);
    sleep = s.sleep_ms;
  }
  if (sleep)
    sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetHwClockForTesting(std::function<uint32_t()> now_ms) {
  ClockState& s = State();
  platform::MutexLock lock(&s.mutex);
  s.now_ms = std::move(now_ms);
}

void SetHwSleepForTesting(std::function<void(uint32_t)> sleep_ms) {
  ClockState& s = State();
  platform::MutexLock lock(&s.mutex);
  s.sleep_ms = std::move(sleep_ms);
}

}  // namespace vesk

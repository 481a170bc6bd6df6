#pragma once

// The clock and the sleep of the hardware encoder stack: the one-second
// windows of the encoders, the packet-loss rule and the sessions' waits read
// them, so that tests can drive time instead of waiting for it.

#include <cstdint>
#include <functional>

namespace vesk {

// Monotonic milliseconds, low 32 bits.
uint32_t HwNowMs();
void HwSleepMs(uint32_t ms);

// Replace the clock and the sleep (tests); empty functions restore the real ones.
void SetHwClockForTesting(std::function<uint32_t()> now_ms);
void SetHwSleepForTesting(std::function<void(uint32_t)> sleep_ms);

}  // namespace vesk

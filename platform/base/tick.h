#pragma once

#include <cstdint>

namespace vesk::platform {

// Milliseconds of CLOCK_MONOTONIC (system-wide, so every process reads the
// same value at the same moment) truncated to 32 bits, wrapping like the
// Windows tick count. When the environment variable VESK_TICK_OFFSET_MS is set
// (read once per process), its value is added, so tests can run close to the
// wrap-around. Thread-safe; never fails.
uint32_t GetTickCount();

// The same clock and offset without truncation.
uint64_t GetTickCount64();

// Sleeps at least `ms` milliseconds (restarts after signals).
void SleepMs(uint32_t ms);

}  // namespace vesk::platform

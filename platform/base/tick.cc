#include "platform/base/tick.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

namespace vesk::platform {

namespace {

uint64_t ReadOffset() {
  const char* text = getenv("VESK_TICK_OFFSET_MS");
  if (!text || !*text)
    return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0')
    return 0;
  return value;
}

uint64_t Offset() {
  static const uint64_t offset = ReadOffset();
  return offset;
}

}  // namespace

uint64_t GetTickCount64() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u +
         Offset();
}

uint32_t GetTickCount() {
  return static_cast<uint32_t>(GetTickCount64());
}

void SleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace vesk::platform

#include "platform/base/last_error.h"

namespace vesk::platform {

namespace {
thread_local uint32_t g_last_error = 0;
}  // namespace

uint32_t GetLastError() {
  return g_last_error;
}

void SetLastError(uint32_t error) {
  g_last_error = error;
}

}  // namespace vesk::platform

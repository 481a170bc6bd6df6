#include "platform/shm/shared_wait.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace vesk::platform {

WordWait WaitWhileWordIs(const uint32_t* word, uint32_t seen, int timeout_ms) {
  if (timeout_ms < 0)
    timeout_ms = 0;
  timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  // Not FUTEX_PRIVATE_FLAG: the wake comes from another process.
  if (syscall(SYS_futex, word, FUTEX_WAIT, seen, &timeout, nullptr, 0) == 0)
    return WordWait::kWoken;
  switch (errno) {
    case EAGAIN:
      return WordWait::kChanged;
    case ETIMEDOUT:
      return WordWait::kTimedOut;
    default:
      return WordWait::kWoken;  // interrupted: the caller looks again
  }
}

void WakeWordWaiters(const uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace vesk::platform

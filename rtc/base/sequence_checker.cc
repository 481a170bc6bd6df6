#include "rtc/base/sequence_checker.h"

#include <cstdio>
#include <cstdlib>

#include "rtc/base/thread.h"

namespace rtc {

#if RTC_DCHECK_IS_ON

bool SequenceChecker::IsCurrent() const {
  const Thread* thread = Thread::Current();
  const std::thread::id os_thread = std::this_thread::get_id();
  vesk::platform::MutexLock lock(&mutex_);
  if (!attached_) {
    attached_ = true;
    thread_ = thread;
    os_thread_ = os_thread;
    return true;
  }
  return thread_ ? thread_ == thread : os_thread_ == os_thread;
}

void SequenceChecker::Detach() {
  vesk::platform::MutexLock lock(&mutex_);
  attached_ = false;
}

namespace internal {

void RunOnFailed(const Location& from) {
  std::fprintf(stderr, "Error: %s (%s:%d) called on the wrong thread\n", from.function, from.file,
               from.line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

#endif

}  // namespace rtc

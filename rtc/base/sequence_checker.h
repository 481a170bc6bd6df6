#pragma once

// States the thread (sequence) an object or some of its fields belong to:
//
//   SequenceChecker sequence_;
//   int count_ RTC_GUARDED_BY(sequence_) = 0;
//   void Foo() { RTC_DCHECK_RUN_ON(&sequence_); ++count_; }
//
// A checker attaches to the sequence of the first check made on it, and
// Detach() lets the next check attach anew (an object handed over to another
// thread). A sequence is the calling thread's rtc::Thread when it has one
// (a Thread keeps its identity when it is restarted), else the OS thread.
//
// Checks are made in debug and sanitizer builds, where a call on the wrong
// sequence logs where it came from and aborts; in release builds the checker
// is empty and checks cost nothing. Clang's analysis reads RTC_DCHECK_RUN_ON
// as holding the checker for the rest of the scope, in every build.

#include <thread>

#include "platform/base/mutex.h"
#include "rtc/base/location.h"
#include "rtc/base/thread_annotations.h"

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RTC_DCHECK_IS_ON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RTC_DCHECK_IS_ON 1
#endif
#endif
#ifndef RTC_DCHECK_IS_ON
#define RTC_DCHECK_IS_ON 0
#endif

namespace rtc {

class Thread;

class RTC_CAPABILITY("sequence") SequenceChecker {
 public:
  SequenceChecker() = default;
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;

#if RTC_DCHECK_IS_ON
  // True on the attached sequence; attaches to the caller's when detached.
  bool IsCurrent() const;
  // The next check attaches to the sequence it is made on.
  void Detach();

 private:
  mutable vesk::platform::Mutex mutex_;
  mutable bool attached_ RTC_GUARDED_BY(mutex_) = false;
  mutable const Thread* thread_ RTC_GUARDED_BY(mutex_) = nullptr;  // null: the OS thread below
  mutable std::thread::id os_thread_ RTC_GUARDED_BY(mutex_);
#else
  bool IsCurrent() const {
    return true;
  }
  void Detach() {}
#endif
};

namespace internal {

#if RTC_DCHECK_IS_ON
[[noreturn]] void RunOnFailed(const Location& from);
inline void CheckRunOn(const SequenceChecker* checker, const Location& from)
    RTC_ASSERT_CAPABILITY(checker) {
  if (!checker->IsCurrent())
    RunOnFailed(from);
}
#else
inline void CheckRunOn(const SequenceChecker* checker, const Location&)
    RTC_ASSERT_CAPABILITY(checker) {
  (void)checker;
}
#endif

}  // namespace internal
}  // namespace rtc

// Checks that the caller runs on the sequence of `checker` (a pointer).
#define RTC_DCHECK_RUN_ON(checker) ::rtc::internal::CheckRunOn((checker), RTC_FROM_HERE)

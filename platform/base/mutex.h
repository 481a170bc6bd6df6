#pragma once

// A mutex the thread-safety analysis knows, its scoped lock, and a condition
// variable that waits on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/base/thread_annotations.h"

namespace vesk::platform {

class RTC_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() RTC_ACQUIRE() {
    mutex_.lock();
    Owned();
  }
  bool TryLock() RTC_TRY_ACQUIRE(true) {
    if (!mutex_.try_lock())
      return false;
    Owned();
    return true;
  }
  void Unlock() RTC_RELEASE() {
    Released();
    mutex_.unlock();
  }
  // For code the analysis cannot follow, such as a lambda that the lock's
  // holder runs at once: the lock counts as held from here on. Debug builds
  // check that the calling thread holds it.
  void AssertHeld() const RTC_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      std::fputs("Mutex::AssertHeld: the calling thread does not hold the lock\n", stderr);
      std::abort();
    }
#endif
  }

 private:
  friend class ConditionVariable;
  friend class MutexLockPair;
  void Owned() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void Released() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }

  std::mutex mutex_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

// A Mutex at namespace scope is constant-initialised and has nothing to
// destroy, so it serves from before main until the process ends.
static_assert(std::is_trivially_destructible_v<Mutex>);

// Holds a Mutex for its scope.
class RTC_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) RTC_ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() RTC_RELEASE() { mutex_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mutex_;
};

// Holds two Mutexes for its scope, taken as std::lock takes them, so two
// holders that name the same pair in either order cannot deadlock. The two
// must differ.
class RTC_SCOPED_CAPABILITY MutexLockPair {
 public:
  MutexLockPair(Mutex* first, Mutex* second) RTC_ACQUIRE(first, second)
      : first_(first), second_(second) {
    std::lock(first_->mutex_, second_->mutex_);
    first_->Owned();
    second_->Owned();
  }
  ~MutexLockPair() RTC_RELEASE() {
    first_->Unlock();
    second_->Unlock();
  }
  MutexLockPair(const MutexLockPair&) = delete;
  MutexLockPair& operator=(const MutexLockPair&) = delete;

 private:
  Mutex* const first_;
  Mutex* const second_;
};

// Waits give the mutex up while they sleep and hold it again when they
// return; they may wake without a notification, so callers wait in a loop
// on their condition.
class ConditionVariable {
 public:
  void Wait(Mutex* mutex) RTC_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    mutex->Released();
    cv_.wait(lock);
    mutex->Owned();
    lock.release();
  }
  // False when it returns because `deadline` passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex* mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      RTC_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex->mutex_, std::adopt_lock);
    mutex->Released();
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    mutex->Owned();
    lock.release();
    return notified;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vesk::platform

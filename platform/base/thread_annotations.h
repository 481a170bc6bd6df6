#pragma once

// Thread-safety annotations for Clang's analysis (-Wthread-safety): which
// mutex or sequence guards a field, which a function needs held, and which
// functions take and give one back. They expand to nothing for other
// compilers.
//
//   Mutex mutex_;
//   int count_ RTC_GUARDED_BY(mutex_) = 0;
//   void AddLocked() RTC_REQUIRES(mutex_);

#if defined(__clang__)
#define RTC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RTC_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are a capability (a mutex, a sequence).
#define RTC_CAPABILITY(name) RTC_THREAD_ANNOTATION(capability(name))
// On a class: an object that holds a capability for its lifetime.
#define RTC_SCOPED_CAPABILITY RTC_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only with `x` held.
#define RTC_GUARDED_BY(x) RTC_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is read and written only with `x` held.
#define RTC_PT_GUARDED_BY(x) RTC_THREAD_ANNOTATION(pt_guarded_by(x))

// On a mutex field: the order in which locks are taken.
#define RTC_ACQUIRED_BEFORE(...) RTC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define RTC_ACQUIRED_AFTER(...) RTC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the capabilities (exclusively, or shared).
#define RTC_REQUIRES(...) RTC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RTC_REQUIRES_SHARED(...) RTC_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the capabilities (the function takes them).
#define RTC_EXCLUDES(...) RTC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes, tries to take, or gives back the capabilities
// (without arguments: the object it is called on).
#define RTC_ACQUIRE(...) RTC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RTC_TRY_ACQUIRE(...) RTC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RTC_RELEASE(...) RTC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it returns only when the capability is held (checked at run
// time), so the analysis may take it as held after the call.
#define RTC_ASSERT_CAPABILITY(x) RTC_THREAD_ANNOTATION(assert_capability(x))
// On a function: the capability it returns.
#define RTC_RETURN_CAPABILITY(x) RTC_THREAD_ANNOTATION(lock_returned(x))

// On a function whose locking the analysis cannot follow; say why beside it.
#define RTC_NO_THREAD_SAFETY_ANALYSIS RTC_THREAD_ANNOTATION(no_thread_safety_analysis)

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "rtc/base/location.h"
#include "rtc/base/message_handler.h"
#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"

namespace rtc {

class UiLoop;

// A thread with its own Asio event loop. Messages (to a MessageHandler) and
// tasks (closures) are run on the thread in order of their due time, and in
// posting order among equal due times. Delays use the monotonic clock.
// Sockets and timers that belong to the thread run on io_context().
//
// A worker thread is made with Create() and Start(); the main (UI) thread
// becomes a Thread with WrapCurrent() and runs its loop with Run(),
// ProcessMessages() or the UI loop's GetMessage().
class Thread {
 public:
  static constexpr int kForever = -1;

  static std::unique_ptr<Thread> Create();
  // The Thread of the calling thread, or null.
  static Thread* Current();
  // Makes the calling thread a Thread (idempotent). The object lives until the
  // thread ends or UnwrapCurrent() is called.
  static Thread* WrapCurrent();
  static void UnwrapCurrent();

  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts a worker thread; false when it runs already or this is a wrapped thread.
  bool Start();
  // Stops the loop, joins the thread (when called from another thread) and drops
  // every pending message and task. Safe to call more than once.
  void Stop();
  bool IsCurrent() const;
  bool IsWrapped() const { return wrapped_; }

  void Post(const Location& posted_from,
            MessageHandler* handler,
            uint32_t id = 0,
            std::unique_ptr<MessageData> data = {});
  void PostDelayed(const Location& posted_from,
                   int delay_ms,
                   MessageHandler* handler,
                   uint32_t id = 0,
                   std::unique_ptr<MessageData> data = {});
  void PostTask(const Location& posted_from, std::function<void()> task);
  void PostDelayedTask(const Location& posted_from, int delay_ms, std::function<void()> task);
  // Drops pending messages of `handler` (all of them, or those with `id`).
  void Clear(MessageHandler* handler, uint32_t id = kMqIdAny);
  // Number of pending messages and tasks (for tests and diagnostics).
  size_t PendingCount() const;

  // Runs `functor` on this thread and waits for it. On the calling thread itself
  // it runs inline. While a Thread waits here it still runs the Invokes made on
  // it (not its other messages), so two threads may invoke each other. When the thread is not
  // running (never started, stopped) or stops before the functor ran, the functor is not run and a
  // value-initialised R is returned.
  template <class R>
  R Invoke(const Location& posted_from, std::function<R()> functor) {
    if (IsCurrent())
      return functor();
    if constexpr (std::is_void_v<R>) {
      InvokeInternal(posted_from, [&functor] { functor(); });
    } else {
      std::optional<R> result;
      InvokeInternal(posted_from, [&functor, &result] { result.emplace(functor()); });
      if (result)
        return std::move(*result);
      if constexpr (std::is_default_constructible_v<R>) {
        return R{};
      } else {
        std::terminate();
      }
    }
  }

  // The same for any callable, with the result type deduced:
  //   int n = thread->Invoke(RTC_FROM_HERE, [] { return 1; });
  template <class F, class R = std::invoke_result_t<F&>>
  R Invoke(const Location& posted_from, F&& functor) {
    return Invoke<R>(posted_from, std::function<R()>(std::forward<F>(functor)));
  }

  asio::io_context& io_context() { return io_; }

  // For a wrapped thread: runs the loop until Quit().
  void Run();
  // Runs the loop for at most max_ms (kForever: until Quit()); returns false
  // when Quit() was requested.
  bool ProcessMessages(int max_ms);
  // Ends Run()/ProcessMessages(); callable from any thread.
  void Quit();
  bool IsQuitting() const { return quit_.load(); }
  // Clears the quit request so that the loop can run again.
  void Restart() { quit_.store(false); }

  // The OS thread id of the thread that runs this loop (0 before it started).
  uint32_t thread_id() const { return thread_id_.load(); }

  // The Win32-shaped message queue of this thread (made on first use; see ui_loop.h).
  UiLoop* ui_loop();

 private:
  friend class ThreadManager;
  struct Entry {
    MessageHandler* handler = nullptr;  // null for a task
    uint32_t id = 0;
    std::unique_ptr<MessageData> data;
    std::function<void()> task;
    Location posted_from;
    bool is_invoke = false;
  };
  struct InvokeWait;
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  explicit Thread(bool wrapped);
  void Enqueue(std::chrono::steady_clock::time_point due, Entry entry) RTC_EXCLUDES(mutex_);
  void InvokeInternal(const Location& posted_from, std::function<void()> functor)
      RTC_EXCLUDES(mutex_);
  // Runs on the loop: dispatches one due entry, then schedules the next wake.
  void OnWake() RTC_EXCLUDES(mutex_);
  void ScheduleLocked() RTC_REQUIRES(mutex_);
  void Dispatch(Entry& entry);
  void TakePending(MessageHandler* handler,
                   uint32_t id,
                   std::vector<std::unique_ptr<MessageData>>* out) RTC_EXCLUDES(mutex_);
  // While this thread waits in Invoke, it runs the Invokes that other threads
  // make on it, so that two threads invoking each other do not deadlock.
  void RunPendingInvokes() RTC_EXCLUDES(mutex_);

  const bool wrapped_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;

  mutable Mutex mutex_;
  std::map<Key, Entry> queue_ RTC_GUARDED_BY(mutex_);
  uint64_t next_seq_ RTC_GUARDED_BY(mutex_) = 0;
  bool wake_posted_ RTC_GUARDED_BY(mutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> timer_due_ RTC_GUARDED_BY(mutex_);
  // Running (worker) or wrapped: Invoke may wait.
  bool accepting_ RTC_GUARDED_BY(mutex_) = false;
  // The Invoke this thread waits in, if any.
  InvokeWait* waiting_ RTC_GUARDED_BY(mutex_) = nullptr;

  std::thread worker_;
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  std::atomic<uint32_t> thread_id_{0};
  std::unique_ptr<UiLoop> ui_loop_;
};

}  // namespace rtc

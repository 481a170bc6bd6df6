#pragma once

// The UI thread's one loop: a Win32-shaped message queue (window messages,
// thread messages, WM_PAINT, WM_TIMER, WM_QUIT) that lives on the same Asio
// io_context as the thread's rtc::Thread. While GetMessage waits for a message
// it runs the Asio loop, so posted messages and tasks, sockets, timers and
// watched descriptors keep running. The start-up's main loop reads:
//
//   rtc::Msg msg;
//   while (rtc::GetMessage(&msg)) {
//     if (!main_wnd->PreTranslateMessage(&msg)) {
//       rtc::TranslateMessage(&msg);
//       rtc::DispatchMessage(&msg);
//     }
//   }
//
// and the drain after WM_QUIT uses GetMessageUntil (or PumpMessagesUntil) with
// a deadline. A wrapped thread and a started worker Thread have their queue
// from the start; any other thread gets one (and is wrapped) on first use.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "platform/base/win_messages.h"
#include "rtc/base/mutex.h"
#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread_annotations.h"

namespace rtc {

class Thread;

struct Msg {
  HWND hwnd = nullptr;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

using TIMERPROC = void (*)(HWND hwnd, uint32_t message, uintptr_t id, uint32_t tick);

// The OS id of the calling thread (Linux thread id), as the Win32 thread id.
uint32_t GetCurrentThreadId();

enum class GetResult { kMessage, kQuit, kTimeout };

// One thread's message queue. Posting is thread-safe; getting, timers and fd
// watches are for the owning thread (`sequence_`).
class UiLoop {
 public:
  // The calling thread's queue (made, and the thread wrapped, when missing).
  static UiLoop* Current();

  explicit UiLoop(Thread* thread);
  ~UiLoop();

  Thread* thread() const { return thread_; }
  uint32_t thread_id() const { return thread_id_; }

  // Posting (any thread). Never drops: the queue has no bound.
  void Post(const Msg& msg);
  void PostQuit(int exit_code);

  // Blocks until a message is there. Posted messages come first in FIFO order,
  // then WM_QUIT (false), then WM_PAINT, then WM_TIMER.
  bool Get(Msg* msg);
  // Like Get, but waits no longer than `deadline`.
  GetResult GetUntil(Msg* msg, std::chrono::steady_clock::time_point deadline);
  bool Peek(Msg* msg, HWND hwnd, uint32_t min, uint32_t max, uint32_t flags);
  // See PumpMessagesUntil below.
  bool PumpUntil(std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& keep_going,
                 const std::function<void(Msg*)>& handle);
  // Runs pending work of the loop without waiting (posted tasks, sockets, timers).
  void Poll();
  int quit_code() const {
    MutexLock lock(&mutex_);
    return quit_code_;
  }

  // Windows ask for WM_PAINT (any thread); it is made when no posted message waits.
  void RequestPaint(HWND hwnd);
  void CancelPaint(HWND hwnd);

  uintptr_t SetTimer(HWND hwnd, uintptr_t id, uint32_t elapse_ms, TIMERPROC proc);
  bool KillTimer(HWND hwnd, uintptr_t id);
  void KillTimersOf(HWND hwnd);

  // Watches `fd` (not owned, never closed here) for readability; `on_readable`
  // runs on this loop each time it is readable (also on hang-up or error:
  // the callback must read, or unwatch), until UnwatchFd. Answers the watch
  // id, or -1 for a bad descriptor or one that is watched already.
  int WatchFd(int fd, std::function<void()> on_readable);
  void UnwatchFd(int watch_id);

 private:
  struct Timer {
    HWND hwnd;
    uintptr_t id;
    uint32_t elapse_ms;
    TIMERPROC proc;
    std::unique_ptr<asio::steady_timer> timer;
    std::chrono::steady_clock::time_point next;
    uint64_t generation = 0;
    bool pending = false;
  };
  struct FdWatch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    std::function<void()> on_readable;
  };
  using TimerKey = std::pair<HWND, uintptr_t>;

  bool TakeMessage(Msg* msg, HWND hwnd, uint32_t min, uint32_t max, bool remove)
      RTC_REQUIRES(sequence_);
  void Wake();
  void ArmTimer(const TimerKey& key, uint64_t generation) RTC_REQUIRES(sequence_);
  // Runs one event of the Asio loop, waiting at most until `deadline`.
  void RunOne(std::chrono::steady_clock::time_point deadline);
  void ArmWatch(int watch_id) RTC_REQUIRES(sequence_);

  Thread* const thread_;
  const uint32_t thread_id_;
  asio::io_context& io_;

  // Posted messages, paint requests, the quit request and the fired timers
  // (any thread posts; the owning thread takes).
  mutable Mutex mutex_;
  std::deque<Msg> queue_ RTC_GUARDED_BY(mutex_);
  std::deque<HWND> paint_ RTC_GUARDED_BY(mutex_);
  bool quit_ RTC_GUARDED_BY(mutex_) = false;
  int quit_code_ RTC_GUARDED_BY(mutex_) = 0;
  std::deque<TimerKey> fired_ RTC_GUARDED_BY(mutex_);

  // The owning thread.
  SequenceChecker sequence_;
  std::map<TimerKey, Timer> timers_ RTC_GUARDED_BY(sequence_);
  uint64_t next_generation_ RTC_GUARDED_BY(sequence_) = 1;
  uintptr_t next_thread_timer_id_ RTC_GUARDED_BY(sequence_) = 1;
  std::map<int, FdWatch> watches_ RTC_GUARDED_BY(sequence_);
  int next_watch_id_ RTC_GUARDED_BY(sequence_) = 1;
  std::shared_ptr<bool> alive_;
};

// Win32-shaped functions on the calling thread's queue.
bool GetMessage(Msg* msg);
GetResult GetMessageUntil(Msg* msg, std::chrono::steady_clock::time_point deadline);
bool PeekMessage(Msg* msg,
                 HWND hwnd = nullptr,
                 uint32_t min = 0,
                 uint32_t max = 0,
                 uint32_t flags = PM_REMOVE);
bool TranslateMessage(const Msg* msg);
LRESULT DispatchMessage(const Msg* msg);
// To the queue of thread `thread_id`; false when that thread has no queue.
bool PostThreadMessage(uint32_t thread_id, uint32_t message, uintptr_t w, intptr_t l);
// To the queue of the window's thread; false when `hwnd` names no window.
bool PostMessage(HWND hwnd, uint32_t message, uintptr_t w, intptr_t l);
// Calls the window procedure directly on its own thread; from another thread
// it waits until the window's thread has run it.
LRESULT SendMessage(HWND hwnd, uint32_t message, uintptr_t w, intptr_t l);
void PostQuitMessage(int exit_code);
// For the window layer: asks (any thread) for WM_PAINT on the queue of the
// window's thread, or withdraws that request.
bool RequestWindowPaint(HWND hwnd);
void CancelWindowPaint(HWND hwnd);
// Periodic WM_TIMER (wParam = id, lParam = proc) for a window of the calling
// thread, or a thread timer (hwnd null: a new id is returned). Periods below
// USER_TIMER_MINIMUM are raised to it. 0 for another thread's window.
uintptr_t SetTimer(HWND hwnd, uintptr_t id, uint32_t elapse_ms, TIMERPROC proc = nullptr);
bool KillTimer(HWND hwnd, uintptr_t id);

// Keeps handling messages while `keep_going()` answers true, until `deadline`
// or WM_QUIT; `keep_going` is asked again after every event of the loop (a
// socket callback can end the wait without a message). Each message goes to
// `handle`. Answers true when `keep_going` ended the pump, false on deadline or
// WM_QUIT.
bool PumpMessagesUntil(std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& keep_going,
                       const std::function<void(Msg*)>& handle);

}  // namespace rtc

#include "rtc/base/ui_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <unordered_map>

#include <asio/post.hpp>

#include "platform/base/process_info.h"
#include "platform/base/tick.h"
#include "platform/window/message_queues.h"
#include "rtc/base/thread.h"

namespace rtc {
namespace {

using Clock = std::chrono::steady_clock;

// Queues by thread id, for PostThreadMessage and PostMessage from any thread.
// Never destroyed (queues of the main thread go away at exit).
struct Registry {
  Mutex mutex;
  std::unordered_map<uint32_t, UiLoop*> loops RTC_GUARDED_BY(mutex);
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

bool InRange(uint32_t message, uint32_t min, uint32_t max) {
  if (min == 0 && max == 0)
    return true;
  return message >= min && message <= max;
}

// hwnd filter of Get/PeekMessage: null takes everything, (HWND)-1 only thread
// messages, any other handle only that window's messages.
bool HwndMatches(HWND filter, HWND hwnd) {
  if (!filter)
    return true;
  if (filter == reinterpret_cast<HWND>(-1))
    return hwnd == nullptr;
  return filter == hwnd;
}

}  // namespace

uint32_t GetCurrentThreadId() {
  return vesk::platform::CurrentThreadId();
}

UiLoop* UiLoop::Current() {
  Thread* thread = Thread::Current();
  if (!thread)
    thread = Thread::WrapCurrent();
  return thread->ui_loop();
}

UiLoop::UiLoop(Thread* thread)
    : thread_(thread),
      thread_id_(GetCurrentThreadId()),
      io_(thread->io_context()),
      alive_(std::make_shared<bool>(true)) {
  MutexLock lock(&registry().mutex);
  registry().loops[thread_id_] = this;
}

UiLoop::~UiLoop() {
  {
    MutexLock lock(&registry().mutex);
    auto it = registry().loops.find(thread_id_);
    if (it != registry().loops.end() && it->second == this)
      registry().loops.erase(it);
  }
  alive_.reset();
  timers_.clear();
  for (auto& [id, watch] : watches_) {
    std::error_code ec;
    watch.descriptor->cancel(ec);
    watch.descriptor->release();
  }
  watches_.clear();
}

void UiLoop::Wake() {
  asio::post(io_, [] {});
}

void UiLoop::Post(const Msg& msg) {
  {
    MutexLock lock(&mutex_);
    queue_.push_back(msg);
  }
  Wake();
}

void UiLoop::PostQuit(int exit_code) {
  {
    MutexLock lock(&mutex_);
    quit_ = true;
    quit_code_ = exit_code;
  }
  Wake();
}

void UiLoop::RequestPaint(HWND hwnd) {
  if (!hwnd)
    return;
  {
    MutexLock lock(&mutex_);
    if (std::find(paint_.begin(), paint_.end(), hwnd) != paint_.end())
      return;
    paint_.push_back(hwnd);
  }
  Wake();
}

void UiLoop::CancelPaint(HWND hwnd) {
  MutexLock lock(&mutex_);
  paint_.erase(std::remove(paint_.begin(), paint_.end(), hwnd), paint_.end());
}

bool UiLoop::TakeMessage(Msg* msg, HWND hwnd, uint32_t min, uint32_t max, bool remove) {
  MutexLock lock(&mutex_);
  // Posted messages, in posting order.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (HwndMatches(hwnd, it->hwnd) && InRange(it->message, min, max)) {
      *msg = *it;
      if (remove)
        queue_.erase(it);
      return true;
    }
  }
  // A quit request once nothing is posted.
  if (quit_) {
    *msg = Msg{nullptr, WM_QUIT, static_cast<uintptr_t>(quit_code_), 0};
    if (remove)
      quit_ = false;
    return true;
  }
  if (InRange(WM_PAINT, min, max)) {
    for (auto it = paint_.begin(); it != paint_.end(); ++it) {
      if (HwndMatches(hwnd, *it)) {
        *msg = Msg{*it, WM_PAINT, 0, 0};
        if (remove)
          paint_.erase(it);
        return true;
      }
    }
  }
  if (InRange(WM_TIMER, min, max)) {
    for (auto it = fired_.begin(); it != fired_.end(); ++it) {
      if (!HwndMatches(hwnd, it->first))
        continue;
      auto timer = timers_.find(*it);
      if (timer == timers_.end())
        continue;
      *msg = Msg{it->first, WM_TIMER, it->second, reinterpret_cast<intptr_t>(timer->second.proc)};
      if (remove) {
        timer->second.pending = false;
        fired_.erase(it);
      }
      return true;
    }
  }
  return false;
}

void UiLoop::RunOne(Clock::time_point deadline) {
  if (io_.stopped())
    io_.restart();
  if (deadline == Clock::time_point::max()) {
    io_.run_one();
  } else {
    io_.run_one_until(deadline);
  }
}

bool UiLoop::Get(Msg* msg) {
  RTC_DCHECK_RUN_ON(&sequence_);
  return GetUntil(msg, Clock::time_point::max()) == GetResult::kMessage;
}

GetResult UiLoop::GetUntil(Msg* msg, Clock::time_point deadline) {
  RTC_DCHECK_RUN_ON(&sequence_);
  for (;;) {
    if (TakeMessage(msg, nullptr, 0, 0, true)) {
      return msg->message == WM_QUIT ? GetResult::kQuit : GetResult::kMessage;
    }
    if (Clock::now() >= deadline)
      return GetResult::kTimeout;
    RunOne(deadline);
  }
}

void UiLoop::Poll() {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (io_.stopped())
    io_.restart();
  io_.poll();
}

bool UiLoop::Peek(Msg* msg, HWND hwnd, uint32_t min, uint32_t max, uint32_t flags) {
  RTC_DCHECK_RUN_ON(&sequence_);
  Poll();
  return TakeMessage(msg, hwnd, min, max, (flags & PM_REMOVE) != 0);
}

bool UiLoop::PumpUntil(Clock::time_point deadline,
                       const std::function<bool()>& keep_going,
                       const std::function<void(Msg*)>& handle) {
  RTC_DCHECK_RUN_ON(&sequence_);
  for (;;) {
    if (!keep_going())
      return true;
    Msg msg;
    if (TakeMessage(&msg, nullptr, 0, 0, true)) {
      if (msg.message == WM_QUIT)
        return false;
      handle(&msg);
      continue;
    }
    if (Clock::now() >= deadline)
      return false;
    RunOne(deadline);
  }
}

uintptr_t UiLoop::SetTimer(HWND hwnd, uintptr_t id, uint32_t elapse_ms, TIMERPROC proc) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (!hwnd && (id == 0 || !timers_.count({nullptr, id}))) {
    // A new thread timer gets an id of its own, as on Win32 (an existing one
    // named by its id is replaced).
    while (timers_.count({nullptr, next_thread_timer_id_}))
      ++next_thread_timer_id_;
    id = next_thread_timer_id_++;
  }
  elapse_ms = std::clamp<uint32_t>(elapse_ms, USER_TIMER_MINIMUM, 0x7FFFFFFF);
  TimerKey key{hwnd, id};
  Timer& timer = timers_[key];
  timer.hwnd = hwnd;
  timer.id = id;
  timer.elapse_ms = elapse_ms;
  timer.proc = proc;
  if (!timer.timer)
    timer.timer = std::make_unique<asio::steady_timer>(io_);
  timer.generation = next_generation_++;
  timer.next = Clock::now() + std::chrono::milliseconds(elapse_ms);
  ArmTimer(key, timer.generation);
  return id == 0 ? 1 : id;
}

void UiLoop::ArmTimer(const TimerKey& key, uint64_t generation) {
  Timer& timer = timers_.at(key);
  timer.timer->expires_at(timer.next);
  std::weak_ptr<bool> alive = alive_;
  timer.timer->async_wait([this, alive, key, generation](const std::error_code& ec) {
    if (ec || alive.expired())
      return;
    RTC_DCHECK_RUN_ON(&sequence_);
    auto it = timers_.find(key);
    if (it == timers_.end() || it->second.generation != generation)
      return;
    Timer& t = it->second;
    {
      MutexLock lock(&mutex_);
      // WM_TIMER is coalesced: one waits at most per timer.
      if (!t.pending) {
        t.pending = true;
        fired_.push_back(key);
      }
    }
    const Clock::time_point now = Clock::now();
    t.next += std::chrono::milliseconds(t.elapse_ms);
    if (t.next <= now)
      t.next = now + std::chrono::milliseconds(t.elapse_ms);
    ArmTimer(key, generation);
  });
}

bool UiLoop::KillTimer(HWND hwnd, uintptr_t id) {
  RTC_DCHECK_RUN_ON(&sequence_);
  auto it = timers_.find({hwnd, id});
  if (it == timers_.end())
    return false;
  {
    MutexLock lock(&mutex_);
    fired_.erase(std::remove(fired_.begin(), fired_.end(), it->first), fired_.end());
  }
  timers_.erase(it);
  return true;
}

void UiLoop::KillTimersOf(HWND hwnd) {
  RTC_DCHECK_RUN_ON(&sequence_);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->first.first == hwnd) {
      auto key = (it++)->first;
      KillTimer(key.first, key.second);
    } else {
      ++it;
    }
  }
}

int UiLoop::WatchFd(int fd, std::function<void()> on_readable) {
  RTC_DCHECK_RUN_ON(&sequence_);
  auto descriptor = std::make_unique<asio::posix::stream_descriptor>(io_);
  std::error_code ec;
  descriptor->assign(fd, ec);  // fails for a bad descriptor or one watched already
  if (ec)
    return -1;
  const int watch_id = next_watch_id_++;
  FdWatch& watch = watches_[watch_id];
  watch.descriptor = std::move(descriptor);
  watch.on_readable = std::move(on_readable);
  ArmWatch(watch_id);
  return watch_id;
}

void UiLoop::ArmWatch(int watch_id) {
  auto it = watches_.find(watch_id);
  if (it == watches_.end())
    return;
  std::weak_ptr<bool> alive = alive_;
  it->second.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                    [this, alive, watch_id](const std::error_code& ec) {
                                      if (ec == asio::error::operation_aborted || alive.expired())
                                        return;
                                      RTC_DCHECK_RUN_ON(&sequence_);
                                      auto it = watches_.find(watch_id);
                                      if (it == watches_.end())
                                        return;
                                      // A copy: the callback may unwatch itself.
                                      std::function<void()> callback = it->second.on_readable;
                                      if (!ec)
                                        callback();
                                      if (!alive.expired())
                                        ArmWatch(watch_id);
                                    });
}

void UiLoop::UnwatchFd(int watch_id) {
  RTC_DCHECK_RUN_ON(&sequence_);
  auto it = watches_.find(watch_id);
  if (it == watches_.end())
    return;
  std::error_code ec;
  it->second.descriptor->cancel(ec);
  it->second.descriptor->release();
  watches_.erase(it);
}

// Free functions on the calling thread's queue.

bool GetMessage(Msg* msg) {
  return UiLoop::Current()->Get(msg);
}

GetResult GetMessageUntil(Msg* msg, Clock::time_point deadline) {
  return UiLoop::Current()->GetUntil(msg, deadline);
}

bool PeekMessage(Msg* msg, HWND hwnd, uint32_t min, uint32_t max, uint32_t flags) {
  return UiLoop::Current()->Peek(msg, hwnd, min, max, flags);
}

bool TranslateMessage(const Msg*) {
  // Key messages arrive from the back ends already translated (WM_CHAR is made
  // there); nothing to add.
  return false;
}

LRESULT DispatchMessage(const Msg* msg) {
  if (!msg)
    return 0;
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    proc(msg->hwnd, WM_TIMER, msg->wParam, vesk::platform::GetTickCount());
    return 0;
  }
  if (!msg->hwnd)
    return 0;  // a thread message: nothing to dispatch it to
  return vesk::platform::CallWindowProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

namespace {
bool PostToThread(uint32_t thread_id, const Msg& msg) {
  MutexLock lock(&registry().mutex);
  auto it = registry().loops.find(thread_id);
  if (it == registry().loops.end())
    return false;
  it->second->Post(msg);
  return true;
}
}  // namespace

bool PostThreadMessage(uint32_t thread_id, uint32_t message, uintptr_t w, intptr_t l) {
  return PostToThread(thread_id, Msg{nullptr, message, w, l});
}

bool PostMessage(HWND hwnd, uint32_t message, uintptr_t w, intptr_t l) {
  if (!hwnd) {
    UiLoop::Current()->Post(Msg{nullptr, message, w, l});
    return true;
  }
  const uint32_t owner = vesk::platform::WindowThreadId(hwnd);
  if (owner == 0)
    return false;
  return PostToThread(owner, Msg{hwnd, message, w, l});
}

LRESULT SendMessage(HWND hwnd, uint32_t message, uintptr_t w, intptr_t l) {
  if (!hwnd)
    return 0;
  const uint32_t owner = vesk::platform::WindowThreadId(hwnd);
  if (owner == 0)
    return 0;
  if (owner == GetCurrentThreadId())
    return vesk::platform::CallWindowProcedure(hwnd, message, w, l);
  Thread* target = nullptr;
  {
    MutexLock lock(&registry().mutex);
    auto it = registry().loops.find(owner);
    if (it == registry().loops.end())
      return 0;
    target = it->second->thread();
  }
  // Another thread's window: its thread runs the procedure, we wait.
  return target->Invoke<LRESULT>(
      RTC_FROM_HERE, [=] { return vesk::platform::CallWindowProcedure(hwnd, message, w, l); });
}

namespace {
UiLoop* LoopOfWindowLocked(Registry& r, HWND hwnd) RTC_REQUIRES(r.mutex) {
  if (!hwnd)
    return nullptr;
  const uint32_t owner = vesk::platform::WindowThreadId(hwnd);
  auto it = r.loops.find(owner);
  return it == r.loops.end() ? nullptr : it->second;
}
}  // namespace

bool RequestWindowPaint(HWND hwnd) {
  MutexLock lock(&registry().mutex);
  UiLoop* loop = LoopOfWindowLocked(registry(), hwnd);
  if (!loop)
    return false;
  loop->RequestPaint(hwnd);
  return true;
}

void CancelWindowPaint(HWND hwnd) {
  MutexLock lock(&registry().mutex);
  if (UiLoop* loop = LoopOfWindowLocked(registry(), hwnd))
    loop->CancelPaint(hwnd);
}

void PostQuitMessage(int exit_code) {
  UiLoop::Current()->PostQuit(exit_code);
}

namespace {
// A window's timers run on the window's own thread, as on Win32.
bool IsOwnWindowOrNull(HWND hwnd) {
  if (!hwnd)
    return true;
  return vesk::platform::WindowThreadId(hwnd) == GetCurrentThreadId();
}
}  // namespace

uintptr_t SetTimer(HWND hwnd, uintptr_t id, uint32_t elapse_ms, TIMERPROC proc) {
  if (!IsOwnWindowOrNull(hwnd))
    return 0;
  return UiLoop::Current()->SetTimer(hwnd, id, elapse_ms, proc);
}

bool KillTimer(HWND hwnd, uintptr_t id) {
  if (!IsOwnWindowOrNull(hwnd))
    return false;
  return UiLoop::Current()->KillTimer(hwnd, id);
}

bool PumpMessagesUntil(Clock::time_point deadline,
                       const std::function<bool()>& keep_going,
                       const std::function<void(Msg*)>& handle) {
  return UiLoop::Current()->PumpUntil(deadline, keep_going, handle);
}

namespace {

// The queues as the window layer sees them.
class WindowQueues final : public vesk::platform::MessageQueues {
 public:
  void AttachCurrentThread() override { UiLoop::Current(); }
  bool Post(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) override {
    return PostMessage(hwnd, message, w, l);
  }
  LRESULT Send(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) override {
    return SendMessage(hwnd, message, w, l);
  }
  void RequestPaint(HWND hwnd) override { RequestWindowPaint(hwnd); }
  void CancelPaint(HWND hwnd) override { CancelWindowPaint(hwnd); }
  void KillTimers(HWND hwnd) override { UiLoop::Current()->KillTimersOf(hwnd); }
};

WindowQueues window_queues;
// Installed before main: a window may be made on a thread that has no queue yet.
[[maybe_unused]] const bool window_queues_installed = [] {
  vesk::platform::SetMessageQueues(&window_queues);
  return true;
}();

}  // namespace

}  // namespace rtc

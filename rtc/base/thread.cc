#include "rtc/base/thread.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include <asio/post.hpp>

#include "rtc/base/ui_loop.h"

namespace rtc {
namespace {

using Clock = std::chrono::steady_clock;

thread_local Thread* current_thread = nullptr;
thread_local std::unique_ptr<Thread> wrapped_thread;

}  // namespace

// Every Thread of the process, so that a MessageHandler that goes away can take
// its pending messages off every queue. Never destroyed: handlers with static
// storage may still be destroyed at exit.
class ThreadManager {
 public:
  static ThreadManager& Instance() {
    static ThreadManager* manager = new ThreadManager;
    return *manager;
  }

  void Add(Thread* thread) {
    MutexLock lock(&mutex_);
    threads_.insert(thread);
  }
  void Remove(Thread* thread) {
    MutexLock lock(&mutex_);
    threads_.erase(thread);
  }
  void ClearEverywhere(MessageHandler* handler) {
    std::vector<std::unique_ptr<MessageData>> dropped;
    {
      MutexLock lock(&mutex_);
      for (Thread* thread : threads_)
        thread->TakePending(handler, kMqIdAny, &dropped);
    }
    // Message data is destroyed outside every lock: its destructor may post or
    // destroy another handler.
  }

 private:
  Mutex mutex_;
  std::set<Thread*> threads_ RTC_GUARDED_BY(mutex_);
};

MessageHandler::~MessageHandler() {
  ThreadManager::Instance().ClearEverywhere(this);
}

std::unique_ptr<Thread> Thread::Create() {
  return std::unique_ptr<Thread>(new Thread(/*wrapped=*/false));
}

Thread* Thread::Current() {
  return current_thread;
}

Thread* Thread::WrapCurrent() {
  if (current_thread)
    return current_thread;
  wrapped_thread.reset(new Thread(/*wrapped=*/true));
  // The queue exists from now on, so that PostThreadMessage to this thread's id
  // succeeds before the thread first asks for a message.
  current_thread->ui_loop();
  return current_thread;
}

void Thread::UnwrapCurrent() {
  if (wrapped_thread && current_thread == wrapped_thread.get())
    wrapped_thread.reset();
}

Thread::Thread(bool wrapped) : wrapped_(wrapped), work_(asio::make_work_guard(io_)), timer_(io_) {
  if (wrapped_) {
    current_thread = this;
    thread_id_ = GetCurrentThreadId();
    accepting_ = true;
    running_ = true;
  }
  ThreadManager::Instance().Add(this);
}

Thread::~Thread() {
  ThreadManager::Instance().Remove(this);
  Stop();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  ui_loop_.reset();
  if (current_thread == this)
    current_thread = nullptr;
}

bool Thread::Start() {
  if (wrapped_ || running_)
    return false;
  if (worker_.joinable()) {  // stopped from its own thread before
    worker_.join();
    ui_loop_.reset();
  }
  {
    MutexLock lock(&mutex_);
    accepting_ = true;
  }
  quit_ = false;
  running_ = true;
  io_.restart();
  try {
    worker_ = std::thread([this] {
      current_thread = this;
      thread_id_ = GetCurrentThreadId();
      ui_loop();
      io_.run();
      current_thread = nullptr;
    });
  } catch (const std::system_error&) {
    // No thread could be made (resource limit): not started.
    MutexLock lock(&mutex_);
    accepting_ = false;
    running_ = false;
    return false;
  }
  return true;
}

void Thread::Stop() {
  {
    MutexLock lock(&mutex_);
    if (!wrapped_)
      accepting_ = false;
  }
  if (!wrapped_ && running_) {
    io_.stop();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
      worker_.join();
      io_.restart();
      ui_loop_.reset();  // its thread is gone; a self-stop keeps it until then
    }
    running_ = false;
  }
  std::map<Key, Entry> dropped;
  {
    MutexLock lock(&mutex_);
    dropped.swap(queue_);
    wake_posted_ = false;
    timer_due_.reset();
  }
  // `dropped` goes out of scope here, outside the lock; a dropped Invoke wakes
  // its caller.
}

bool Thread::IsCurrent() const {
  return current_thread == this;
}

void Thread::Post(const Location& posted_from,
                  MessageHandler* handler,
                  uint32_t id,
                  std::unique_ptr<MessageData> data) {
  PostDelayed(posted_from, 0, handler, id, std::move(data));
}

void Thread::PostDelayed(const Location& posted_from,
                         int delay_ms,
                         MessageHandler* handler,
                         uint32_t id,
                         std::unique_ptr<MessageData> data) {
  if (!handler)
    return;
  Entry entry;
  entry.handler = handler;
  entry.id = id;
  entry.data = std::move(data);
  entry.posted_from = posted_from;
  Enqueue(Clock::now() + std::chrono::milliseconds(std::max(delay_ms, 0)), std::move(entry));
}

void Thread::PostTask(const Location& posted_from, std::function<void()> task) {
  PostDelayedTask(posted_from, 0, std::move(task));
}

void Thread::PostDelayedTask(const Location& posted_from,
                             int delay_ms,
                             std::function<void()> task) {
  if (!task)
    return;
  Entry entry;
  entry.task = std::move(task);
  entry.posted_from = posted_from;
  Enqueue(Clock::now() + std::chrono::milliseconds(std::max(delay_ms, 0)), std::move(entry));
}

void Thread::Clear(MessageHandler* handler, uint32_t id) {
  std::vector<std::unique_ptr<MessageData>> dropped;
  TakePending(handler, id, &dropped);
}

void Thread::TakePending(MessageHandler* handler,
                         uint32_t id,
                         std::vector<std::unique_ptr<MessageData>>* out) {
  MutexLock lock(&mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    Entry& entry = it->second;
    if (entry.handler == handler && (id == kMqIdAny || entry.id == id)) {
      if (entry.data)
        out->push_back(std::move(entry.data));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Thread::PendingCount() const {
  MutexLock lock(&mutex_);
  return queue_.size();
}

void Thread::Enqueue(Clock::time_point due, Entry entry) {
  MutexLock lock(&mutex_);
  queue_.emplace(Key{due, next_seq_++}, std::move(entry));
  ScheduleLocked();
}

void Thread::ScheduleLocked() {
  if (queue_.empty() || wake_posted_)
    return;
  const Clock::time_point first_due = queue_.begin()->first.first;
  // A timer that fires no later than the first entry will wake the loop in time.
  if (timer_due_ && *timer_due_ <= first_due && first_due > Clock::now())
    return;
  wake_posted_ = true;
  asio::post(io_, [this] { OnWake(); });
}

void Thread::OnWake() {
  Entry entry;
  bool have_entry = false;
  {
    MutexLock lock(&mutex_);
    wake_posted_ = false;
    const Clock::time_point now = Clock::now();
    if (!queue_.empty() && queue_.begin()->first.first <= now) {
      auto node = queue_.extract(queue_.begin());
      entry = std::move(node.mapped());
      have_entry = true;
    }
    // Schedule the next entry before running this one, so that a nested loop
    // inside the handler keeps the queue moving.
    if (!queue_.empty()) {
      const Clock::time_point next_due = queue_.begin()->first.first;
      if (next_due <= now) {
        wake_posted_ = true;
        asio::post(io_, [this] { OnWake(); });
      } else if (!timer_due_ || next_due < *timer_due_) {
        timer_due_ = next_due;
        timer_.expires_at(next_due);
        timer_.async_wait([this](const std::error_code& ec) {
          if (ec)
            return;
          {
            MutexLock lock(&mutex_);
            timer_due_.reset();
          }
          OnWake();
        });
      }
    }
  }
  if (have_entry)
    Dispatch(entry);
}

void Thread::Dispatch(Entry& entry) {
  if (entry.handler) {
    Message msg;
    msg.handler = entry.handler;
    msg.message_id = entry.id;
    msg.data = std::move(entry.data);
    msg.posted_from = entry.posted_from;
    entry.handler->OnMessage(&msg);
  } else {
    entry.task();
  }
}

struct Thread::InvokeWait {
  Mutex mutex;
  ConditionVariable cv;
  bool done RTC_GUARDED_BY(mutex) = false;
  bool poke RTC_GUARDED_BY(mutex) = false;  // an Invoke arrived for the waiting thread
};

void Thread::InvokeInternal(const Location& posted_from, std::function<void()> functor) {
  // Signals the waiting caller when the task is destroyed: after it ran, or
  // when it was dropped by Stop().
  struct Signal {
    explicit Signal(std::shared_ptr<InvokeWait> w) : wait(std::move(w)) {}
    ~Signal() {
      MutexLock lock(&wait->mutex);
      wait->done = true;
      wait->cv.NotifyAll();
    }
    std::shared_ptr<InvokeWait> wait;
  };
  auto wait = std::make_shared<InvokeWait>();
  {
    auto signal = std::make_shared<Signal>(wait);
    Entry entry;
    entry.task = [signal, functor = std::move(functor)] { functor(); };
    entry.posted_from = posted_from;
    entry.is_invoke = true;
    MutexLock lock(&mutex_);
    if (!accepting_)
      return;
    queue_.emplace(Key{Clock::now(), next_seq_++}, std::move(entry));
    ScheduleLocked();
    if (waiting_) {
      MutexLock poke_lock(&waiting_->mutex);
      waiting_->poke = true;
      waiting_->cv.NotifyAll();
    }
  }
  Thread* self = Thread::Current();
  if (!self) {
    MutexLock lock(&wait->mutex);
    while (!wait->done)
      wait->cv.Wait(&wait->mutex);
    return;
  }
  InvokeWait* previous = nullptr;
  {
    MutexLock lock(&self->mutex_);
    previous = self->waiting_;
    self->waiting_ = wait.get();
  }
  for (;;) {
    self->RunPendingInvokes();
    MutexLock lock(&wait->mutex);
    while (!wait->done && !wait->poke)
      wait->cv.Wait(&wait->mutex);
    if (wait->done)
      break;
    wait->poke = false;
  }
  MutexLock lock(&self->mutex_);
  self->waiting_ = previous;
}

void Thread::RunPendingInvokes() {
  for (;;) {
    Entry entry;
    {
      MutexLock lock(&mutex_);
      auto it = std::find_if(queue_.begin(), queue_.end(),
                             [](const auto& item) { return item.second.is_invoke; });
      if (it == queue_.end())
        return;
      entry = std::move(queue_.extract(it).mapped());
    }
    Dispatch(entry);
  }
}

void Thread::Run() {
  while (!quit_) {
    io_.restart();
    if (quit_)
      break;
    io_.run();
  }
}

bool Thread::ProcessMessages(int max_ms) {
  if (quit_)
    return false;
  if (max_ms == kForever) {
    Run();
    return false;
  }
  io_.restart();
  if (quit_)
    return false;
  if (max_ms <= 0) {
    io_.poll();
  } else {
    io_.run_for(std::chrono::milliseconds(max_ms));
  }
  return !quit_;
}

void Thread::Quit() {
  quit_ = true;
  io_.stop();
}

UiLoop* Thread::ui_loop() {
  if (!ui_loop_)
    ui_loop_ = std::make_unique<UiLoop>(this);
  return ui_loop_.get();
}

}  // namespace rtc

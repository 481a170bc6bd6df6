#include "rtc/base/ui_loop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/scoped_fd.h"
#include "rtc/base/thread.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every test runs on the wrapped main thread; leftovers of a previous test are
// drained first so that tests do not see each other's messages.
class UiLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Thread::WrapCurrent()->Restart();
    Msg msg;
    while (PeekMessage(&msg)) {
    }
  }
};

TEST_F(UiLoopTest, GetMessageRunsPostedTasksAndEndsOnQuit) {
  Thread* ui = Thread::Current();
  std::vector<uint32_t> messages;
  std::atomic<int> tasks{0};
  const uint32_t tid = GetCurrentThreadId();
  // Another thread posts tasks and thread messages while the loop waits; the
  // last task posts the quit.
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) {
      ui->PostTask(RTC_FROM_HERE, [&] { ++tasks; });
      EXPECT_TRUE(PostThreadMessage(tid, WM_APP + 10, i, 0));
      std::this_thread::sleep_for(2ms);
    }
    ui->PostDelayedTask(RTC_FROM_HERE, 20, [&] {
      ++tasks;
      PostQuitMessage(3);
    });
  });
  Msg msg;
  while (GetMessage(&msg)) {
    messages.push_back(msg.message);
    EXPECT_EQ(msg.hwnd, nullptr);
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  sender.join();
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_EQ(tasks.load(), 6);
  EXPECT_EQ(messages, std::vector<uint32_t>(5, WM_APP + 10));
}

TEST_F(UiLoopTest, PostThreadMessageFromManyThreadsDropsNothing) {
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  const uint32_t tid = GetCurrentThreadId();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tid, s] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(PostThreadMessage(tid, WM_USER + s, i, s));
    });
  }
  std::vector<int> next(kSenders, 0);
  int received = 0;
  Msg msg;
  while (received < kSenders * kEach &&
         GetMessageUntil(&msg, Clock::now() + 10s) == GetResult::kMessage) {
    const int s = static_cast<int>(msg.lParam);
    ASSERT_EQ(msg.message, WM_USER + static_cast<uint32_t>(s));
    // Each sender's messages arrive in its order.
    EXPECT_EQ(static_cast<int>(msg.wParam), next[s]);
    next[s] = static_cast<int>(msg.wParam) + 1;
    ++received;
  }
  for (auto& t : senders)
    t.join();
  EXPECT_EQ(received, kSenders * kEach);
  EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0u, WM_USER, 0, 0));  // no such queue
}

TEST_F(UiLoopTest, QueueExistsFromWrappingAndFromWorkerStart) {
  // A fresh thread, wrapped: a message posted to it before its first GetMessage
  // is kept.
  std::thread([] {
    Thread::WrapCurrent();
    EXPECT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_APP + 7, 1, 0));
    Msg msg;
    ASSERT_EQ(GetMessageUntil(&msg, Clock::now() + 10s), GetResult::kMessage);
    EXPECT_EQ(msg.message, WM_APP + 7);
  }).join();
  // A started worker: its thread id takes thread messages at once, and a task
  // on it can read them.
  auto worker = Thread::Create();
  worker->Start();
  const uint32_t worker_tid =
      worker->Invoke<uint32_t>(RTC_FROM_HERE, [] { return GetCurrentThreadId(); });
  EXPECT_EQ(worker_tid, worker->thread_id());
  EXPECT_TRUE(PostThreadMessage(worker_tid, WM_APP + 8, 2, 0));
  const uintptr_t w = worker->Invoke<uintptr_t>(RTC_FROM_HERE, [] {
    Msg msg;
    return GetMessageUntil(&msg, Clock::now() + 10s) == GetResult::kMessage ? msg.wParam : 0;
  });
  EXPECT_EQ(w, 2u);
  worker->Stop();
  EXPECT_FALSE(PostThreadMessage(worker_tid, WM_APP + 8, 3, 0));  // gone with the thread
}

TEST_F(UiLoopTest, ThreadTimerPostsCoalescedWmTimerUntilKilled) {
  const uintptr_t id = SetTimer(nullptr, 0, 10);
  ASSERT_NE(id, 0u);
  int timers = 0;
  Msg msg;
  while (timers < 3 && GetMessageUntil(&msg, Clock::now() + 10s) == GetResult::kMessage) {
    ASSERT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, id);
    ++timers;
  }
  EXPECT_EQ(timers, 3);
  // Not read for a while: still one WM_TIMER at most. (The timer is then set to
  // a long period so that no new expiry comes while the queue is counted.)
  std::this_thread::sleep_for(60ms);
  Thread::Current()->ProcessMessages(0);
  ASSERT_EQ(SetTimer(nullptr, id, 60000), id);
  int waiting = 0;
  while (PeekMessage(&msg))
    waiting += msg.message == WM_TIMER;
  EXPECT_EQ(waiting, 1);
  EXPECT_TRUE(KillTimer(nullptr, id));
  EXPECT_FALSE(KillTimer(nullptr, id));
  EXPECT_EQ(GetMessageUntil(&msg, Clock::now() + 50ms), GetResult::kTimeout);
}

TEST_F(UiLoopTest, TimerProcRunsThroughDispatch) {
  static std::atomic<int> calls{0};
  calls = 0;
  const uintptr_t id = SetTimer(nullptr, 0, 10, [](HWND, uint32_t message, uintptr_t, uint32_t) {
    if (message == WM_TIMER)
      ++calls;
  });
  Msg msg;
  ASSERT_EQ(GetMessageUntil(&msg, Clock::now() + 10s), GetResult::kMessage);
  DispatchMessage(&msg);
  EXPECT_EQ(calls.load(), 1);
  KillTimer(nullptr, id);
}

TEST_F(UiLoopTest, PeekMessageFiltersAndKeeps) {
  const uint32_t tid = GetCurrentThreadId();
  PostThreadMessage(tid, WM_USER + 1, 1, 0);
  PostThreadMessage(tid, WM_APP + 1, 2, 0);
  Msg msg;
  ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_APP, WM_APP + 100, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_APP + 1);
  ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_APP, WM_APP + 100, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_TRUE(PeekMessage(&msg));
  EXPECT_EQ(msg.message, WM_USER + 1);
  EXPECT_FALSE(PeekMessage(&msg));
}

TEST_F(UiLoopTest, DrainAfterQuitHonoursDeadlineAndEvents) {
  Thread* ui = Thread::Current();
  PostQuitMessage(0);
  ui->PostTask(RTC_FROM_HERE, [] { PostThreadMessage(GetCurrentThreadId(), WM_APP + 1, 0, 0); });
  Msg msg;
  // The quit is there before the task has posted its message.
  EXPECT_FALSE(GetMessage(&msg));
  // The drain keeps handling messages; a socket-like event (a delayed task, no
  // message) ends it long before the deadline.
  std::atomic<bool> busy{true};
  ui->PostDelayedTask(RTC_FROM_HERE, 30, [&] { busy = false; });
  int handled = 0;
  const auto start = Clock::now();
  EXPECT_TRUE(PumpMessagesUntil(
      start + 20s, [&] { return busy.load(); }, [&](Msg*) { ++handled; }));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(handled, 1);
  // Nothing ends it: the deadline does.
  EXPECT_FALSE(PumpMessagesUntil(
      Clock::now() + 50ms, [] { return true; }, [](Msg*) {}));
  // A WM_QUIT during the drain ends it too.
  PostQuitMessage(0);
  EXPECT_FALSE(PumpMessagesUntil(
      Clock::now() + 20s, [] { return true; }, [](Msg*) {}));
}

TEST_F(UiLoopTest, NestedLoopInsideATaskKeepsTasksRunning) {
  Thread* ui = Thread::Current();
  std::atomic<bool> inner_ran{false};
  bool nested_done = false;
  ui->PostTask(RTC_FROM_HERE, [&] {
    // A modal loop inside a task, as a message box would run.
    ui->PostDelayedTask(RTC_FROM_HERE, 10, [&] {
      inner_ran = true;
      PostThreadMessage(GetCurrentThreadId(), WM_APP + 2, 0, 0);
    });
    Msg inner;
    while (GetMessageUntil(&inner, Clock::now() + 10s) == GetResult::kMessage) {
      if (inner.message == WM_APP + 2)
        break;
    }
    nested_done = true;
    PostQuitMessage(0);
  });
  Msg msg;
  while (GetMessage(&msg)) {
  }
  EXPECT_TRUE(inner_ran.load());
  EXPECT_TRUE(nested_done);
}

TEST_F(UiLoopTest, WatchFdCallsBackOnReadableUntilUnwatched) {
  vesk::platform::ScopedFd read_end, write_end;
  ASSERT_TRUE(vesk::platform::CreatePipe(&read_end, &write_end, 0));
  const int fds[2] = {read_end.get(), write_end.get()};
  UiLoop* loop = UiLoop::Current();
  int reads = 0;
  int watch = loop->WatchFd(fds[0], [&] {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    ++reads;
    PostThreadMessage(GetCurrentThreadId(), WM_APP + 3, static_cast<uint8_t>(c), 0);
  });
  std::thread writer([&] {
    for (char c : {'a', 'b'}) {
      ASSERT_EQ(write(fds[1], &c, 1), 1);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string seen;
  Msg msg;
  while (seen.size() < 2 && GetMessageUntil(&msg, Clock::now() + 10s) == GetResult::kMessage) {
    seen += static_cast<char>(msg.wParam);
  }
  writer.join();
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(loop->WatchFd(fds[0], [] {}), -1);  // watched already
  EXPECT_EQ(loop->WatchFd(-1, [] {}), -1);
  loop->UnwatchFd(watch);
  char c = 'c';
  ASSERT_EQ(write(fds[1], &c, 1), 1);
  EXPECT_EQ(GetMessageUntil(&msg, Clock::now() + 30ms), GetResult::kTimeout);
  EXPECT_EQ(reads, 2);
  // The descriptor stays open and ours.
  EXPECT_EQ(read(fds[0], &c, 1), 1);
}

}  // namespace
}  // namespace rtc

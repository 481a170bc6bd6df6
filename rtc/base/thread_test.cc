#include "rtc/base/thread.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/base/mutex.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// Collects events from any thread; Wait gives generous room for "it happened".
class Recorder {
 public:
  void Add(std::string event) {
    MutexLock lock(&mutex_);
    events_.push_back(std::move(event));
    cv_.NotifyAll();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
    MutexLock lock(&mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events_.size() < count && cv_.WaitUntil(&mutex_, deadline)) {
    }
    return events_.size() >= count;
  }
  std::vector<std::string> events() {
    MutexLock lock(&mutex_);
    return events_;
  }

 private:
  Mutex mutex_;
  ConditionVariable cv_;
  std::vector<std::string> events_ RTC_GUARDED_BY(mutex_);
};

std::atomic<int> live_data{0};
struct CountedData : MessageData {
  explicit CountedData(std::string t) : text(std::move(t)) { ++live_data; }
  ~CountedData() override { --live_data; }
  std::string text;
};

class RecordingHandler : public MessageHandler {
 public:
  explicit RecordingHandler(Recorder* r) : recorder_(r) {}
  ~RecordingHandler() override = default;
  void OnMessage(Message* msg) override {
    std::string text = std::to_string(msg->message_id);
    if (auto* d = dynamic_cast<CountedData*>(msg->data.get()))
      text += ":" + d->text;
    recorder_->Add(text);
  }

 private:
  Recorder* recorder_;
};

TEST(ThreadTest, RunsByDueTimeAndFifoAmongEqualDueTimes) {
  auto thread = Thread::Create();
  Recorder recorder;
  RecordingHandler handler(&recorder);
  // Hold the thread until everything is queued, so due times alone decide.
  std::promise<void> gate;
  std::shared_future<void> gate_future = gate.get_future().share();
  thread->PostTask(RTC_FROM_HERE, [gate_future] { gate_future.wait(); });
  thread->PostDelayedTask(RTC_FROM_HERE, 60, [&] { recorder.Add("late"); });
  thread->PostDelayed(RTC_FROM_HERE, 20, &handler, 7, std::make_unique<CountedData>("d"));
  for (int i = 0; i < 50; ++i)
    thread->Post(RTC_FROM_HERE, &handler, i);
  thread->PostTask(RTC_FROM_HERE, [&] { recorder.Add("task"); });
  ASSERT_TRUE(thread->Start());
  gate.set_value();
  ASSERT_TRUE(recorder.WaitFor(53));
  std::vector<std::string> events = recorder.events();
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(events[i], std::to_string(i));
  EXPECT_EQ(events[50], "task");
  EXPECT_EQ(events[51], "7:d");
  EXPECT_EQ(events[52], "late");
  thread->Stop();
  EXPECT_EQ(live_data.load(), 0);
}

TEST(ThreadTest, DelayedTaskWaitsAtLeastItsDelay) {
  auto thread = Thread::Create();
  thread->Start();
  Recorder recorder;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> elapsed_ms{0};
  thread->PostDelayedTask(RTC_FROM_HERE, 50, [&] {
    elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    recorder.Add("done");
  });
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_GE(elapsed_ms.load(), 50);
}

TEST(ThreadTest, ClearDropsOnlyMatchingMessages) {
  auto thread = Thread::Create();
  Recorder recorder;
  RecordingHandler a(&recorder), b(&recorder);
  thread->Post(RTC_FROM_HERE, &a, 1, std::make_unique<CountedData>("a1"));
  thread->Post(RTC_FROM_HERE, &a, 2, std::make_unique<CountedData>("a2"));
  thread->Post(RTC_FROM_HERE, &b, 1, std::make_unique<CountedData>("b1"));
  thread->Clear(&a, 1);
  EXPECT_EQ(live_data.load(), 2);
  thread->Start();
  ASSERT_TRUE(recorder.WaitFor(2));
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"2:a2", "1:b1"}));
  thread->Clear(&b);  // nothing pending: harmless
}

TEST(ThreadTest, HandlerDestructionClearsItsMessagesOnEveryThread) {
  Recorder recorder;
  auto running = Thread::Create();
  auto other = Thread::Create();
  auto not_started = Thread::Create();
  running->Start();
  other->Start();
  std::atomic<int> delivered{0};
  struct CountingHandler : MessageHandler {
    std::atomic<int>* delivered;
    void OnMessage(Message*) override { ++*delivered; }
  };
  auto* handler = new CountingHandler;
  handler->delivered = &delivered;
  for (Thread* t : {running.get(), other.get(), not_started.get()}) {
    t->PostDelayed(RTC_FROM_HERE, 100, handler, 1, std::make_unique<CountedData>("x"));
    t->PostDelayed(RTC_FROM_HERE, 150, handler, 2);
  }
  // Destroyed on a thread that owns none of the queues.
  std::thread([handler] { delete handler; }).join();
  EXPECT_EQ(running->PendingCount(), 0u);
  EXPECT_EQ(other->PendingCount(), 0u);
  EXPECT_EQ(not_started->PendingCount(), 0u);
  EXPECT_EQ(live_data.load(), 0);
  not_started->Start();
  // Past every due time: nothing may reach the destroyed handler.
  std::this_thread::sleep_for(250ms);
  for (Thread* t : {running.get(), other.get(), not_started.get()}) {
    t->Invoke<void>(RTC_FROM_HERE, [] {});
  }
  EXPECT_EQ(delivered.load(), 0);
}

TEST(ThreadTest, InvokeRunsOnTargetAndInlineOnItself) {
  Thread* main = Thread::WrapCurrent();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Thread::Current(), main);
  auto worker = Thread::Create();
  worker->Start();
  Thread* worker_ptr = worker.get();
  // Main -> worker.
  EXPECT_EQ(worker->Invoke<int>(RTC_FROM_HERE, [&] { return worker_ptr->IsCurrent() ? 42 : 0; }),
            42);
  // Worker -> worker: inline, no deadlock.
  EXPECT_EQ(
      worker->Invoke<int>(RTC_FROM_HERE,
                          [&] { return worker_ptr->Invoke<int>(RTC_FROM_HERE, [] { return 7; }); }),
      7);
  // Worker -> main while main pumps its loop.
  std::atomic<bool> done{false};
  std::atomic<bool> ran_on_main{false};
  worker->PostTask(RTC_FROM_HERE, [&] {
    ran_on_main = main->Invoke<bool>(RTC_FROM_HERE, [&] { return main->IsCurrent(); });
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline)
    main->ProcessMessages(10);
  EXPECT_TRUE(ran_on_main.load());
  // A std::string result moves through; the result type may be deduced.
  EXPECT_EQ(worker->Invoke<std::string>(RTC_FROM_HERE, [] { return std::string("abc"); }), "abc");
  EXPECT_EQ(worker->Invoke(RTC_FROM_HERE, [] { return 9; }), 9);
  int side = 0;
  worker->Invoke(RTC_FROM_HERE, [&side] { side = 1; });
  EXPECT_EQ(side, 1);
}

TEST(ThreadTest, ThreadsInvokingEachOtherDoNotDeadlock) {
  auto a = Thread::Create();
  auto b = Thread::Create();
  a->Start();
  b->Start();
  Thread* pa = a.get();
  Thread* pb = b.get();
  // a waits on b, whose functor waits on a (which runs it while it waits), and
  // a's nested functor again invokes b.
  const int result = a->Invoke<int>(RTC_FROM_HERE, [&] {
    return pb->Invoke<int>(RTC_FROM_HERE, [&] {
      return pa->Invoke<int>(RTC_FROM_HERE, [&] {
        EXPECT_TRUE(pa->IsCurrent());
        return pb->Invoke<int>(RTC_FROM_HERE, [] { return 2; });
      }) + 1;
    });
  });
  EXPECT_EQ(result, 3);
  // Ordinary messages are not run while waiting: only invokes are.
  std::atomic<bool> posted_ran{false};
  bool ran_before_return = true;
  a->Invoke<void>(RTC_FROM_HERE, [&] {
    pa->PostTask(RTC_FROM_HERE, [&] { posted_ran = true; });
    pb->Invoke<void>(RTC_FROM_HERE, [&] { pa->Invoke<void>(RTC_FROM_HERE, [] {}); });
    ran_before_return = posted_ran;
  });
  EXPECT_FALSE(ran_before_return);
}

TEST(ThreadTest, StopDropsPendingWorkAndIsIdempotent) {
  auto thread = Thread::Create();
  thread->Start();
  std::atomic<int> ran{0};
  Recorder recorder;
  RecordingHandler handler(&recorder);
  for (int i = 0; i < 10; ++i) {
    thread->PostDelayedTask(RTC_FROM_HERE, 5000, [&] { ++ran; });
    thread->PostDelayed(RTC_FROM_HERE, 5000, &handler, i, std::make_unique<CountedData>("s"));
  }
  thread->Stop();
  EXPECT_EQ(thread->PendingCount(), 0u);
  EXPECT_EQ(live_data.load(), 0);
  thread->Stop();
  EXPECT_EQ(ran.load(), 0);
  // Invoke on a stopped thread does not run and does not wait.
  bool invoked = false;
  EXPECT_EQ(thread->Invoke<int>(RTC_FROM_HERE,
                                [&] {
                                  invoked = true;
                                  return 5;
                                }),
            0);
  EXPECT_FALSE(invoked);
  // It can be started again.
  ASSERT_TRUE(thread->Start());
  EXPECT_EQ(thread->Invoke<int>(RTC_FROM_HERE, [] { return 3; }), 3);
}

TEST(ThreadTest, StopReleasesCallersWaitingInInvoke) {
  auto thread = Thread::Create();
  thread->Start();
  std::promise<void> busy_started, release_busy;
  auto release = release_busy.get_future().share();
  thread->PostTask(RTC_FROM_HERE, [&busy_started, release] {
    busy_started.set_value();
    release.wait();
  });
  busy_started.get_future().wait();
  std::atomic<bool> caller_returned{false};
  std::thread caller([&] {
    thread->Invoke<int>(RTC_FROM_HERE, [] { return 1; });
    caller_returned = true;
  });
  std::this_thread::sleep_for(20ms);
  std::thread stopper([&] { thread->Stop(); });
  std::this_thread::sleep_for(20ms);
  release_busy.set_value();
  stopper.join();
  caller.join();  // returns whether or not its functor ran; never hangs
  EXPECT_TRUE(caller_returned.load());
}

TEST(ThreadTest, WrappedThreadRunsUntilQuit) {
  Thread* main = Thread::WrapCurrent();
  main->Restart();
  std::atomic<int> ran{0};
  main->PostDelayedTask(RTC_FROM_HERE, 10, [&] { ++ran; });
  auto worker = Thread::Create();
  worker->Start();
  worker->PostDelayedTask(RTC_FROM_HERE, 50, [main] { main->Quit(); });
  main->Run();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(main->ProcessMessages(10));  // still quitting
  main->Restart();
  EXPECT_TRUE(main->ProcessMessages(0));
}

}  // namespace
}  // namespace rtc

#include <atomic>

#include <benchmark/benchmark.h>

#include "rtc/base/thread.h"
#include "rtc/base/ui_loop.h"

namespace {

// Posting to a worker and waiting for the batch to run.
void BM_PostTaskBatch(benchmark::State& state) {
  auto thread = rtc::Thread::Create();
  thread->Start();
  for (auto _ : state) {
    std::atomic<int> ran{0};
    for (int i = 0; i < state.range(0); ++i) {
      thread->PostTask(RTC_FROM_HERE, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    }
    thread->Invoke<void>(RTC_FROM_HERE, [] {});
    benchmark::DoNotOptimize(ran.load());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostTaskBatch)->Arg(1)->Arg(100);

// Round trip of a thread message through the UI queue of the calling thread.
void BM_PostThreadMessageRoundTrip(benchmark::State& state) {
  rtc::Thread::WrapCurrent();
  const uint32_t tid = rtc::GetCurrentThreadId();
  rtc::Msg msg;
  for (auto _ : state) {
    rtc::PostThreadMessage(tid, WM_APP + 1, 0, 0);
    rtc::GetMessage(&msg);
  }
}
BENCHMARK(BM_PostThreadMessageRoundTrip);

}  // namespace

BENCHMARK_MAIN();

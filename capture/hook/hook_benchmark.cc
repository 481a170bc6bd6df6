#include <benchmark/benchmark.h>

#include "capture/hook/hook.h"

extern "C" int hook_target_plain(int);
extern "C" int hook_target_stress(int);

namespace vesk::hook {
namespace {

void* g_real = nullptr;
int Detour(int x) {
  return reinterpret_cast<int (*)(int)>(g_real)(x) + 1;
}

long Run(bool attach) {
  TransactionBegin();
  UpdateThread(nullptr);
  if (attach) {
    Attach(&g_real, reinterpret_cast<void*>(&Detour));
  } else {
    Detach(&g_real, reinterpret_cast<void*>(&Detour));
  }
  return TransactionCommit();
}

// One attach and one detach commit, the slot reused every time.
void BM_AttachDetach(benchmark::State& state) {
  g_real = reinterpret_cast<void*>(hook_target_plain);
  for (auto _ : state) {
    if (Run(true) || Run(false))
      state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_AttachDetach);

// A call through the detour and the trampoline, against the bare function.
void BM_CallHooked(benchmark::State& state) {
  g_real = reinterpret_cast<void*>(hook_target_stress);
  const bool hooked = state.range(0) != 0;
  if (hooked && Run(true))
    state.SkipWithError("attach failed");
  int (*volatile fn)(int) = hook_target_stress;
  int x = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(x = fn(x & 0xFF));
  if (hooked)
    Run(false);
}
BENCHMARK(BM_CallHooked)->Arg(0)->Arg(1);

}  // namespace
}  // namespace vesk::hook

BENCHMARK_MAIN();

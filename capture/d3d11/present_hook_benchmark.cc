// What the Direct3D 11 present hook adds to one present of a 1920 x 1080
// back buffer: unhooked, hooked while the agent asks for nothing, hooked
// while it asks for every frame; and a plain copy of one frame to compare.

#include <unistd.h>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/common/test_support/agent_side.h"
#include "capture/d3d11/d3d11_capture.h"
#include "capture/d3d11/test_swap_chain.h"
#include "platform/base/tick.h"
#include "platform/d3d11/d3d11.h"

namespace vesk::capture {
namespace {

constexpr UINT kWidth = 1920, kHeight = 1080;
const char kEntry[] = "TS_HVS_LIVE/bench/x/4";

struct Bench {
  IDXGISwapChain* swap_chain = nullptr;
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  std::unique_ptr<testing::FakeRegistry> registry;
  std::unique_ptr<testing::AgentSide> agent;
  bool hooked = false;

  Bench() {
    testing::UseFreshTempDir();
    CreateTestSwapChain(kWidth, kHeight, &swap_chain, &device, &context);
  }
  void Hook() {
    if (hooked)
      return;
    SetRetryWaitDivisorForTest(100);
    registry = testing::FakeRegistry::Create();
    registry->WriteEntry(0, getpid(), 0, 0, kEntry);
    CaptureDllMain(d3d11::TsConfig(), kProcessAttach);
    agent = testing::AgentSide::Open(kEntry);
    // Presents reach the hook once the installer thread has attached it.
    const uint32_t start = platform::GetTickCount();
    while (platform::GetTickCount() - start < 5000) {
      agent->AskProbe();
      swap_chain->Present(0, 0);
      if (agent->probe() == 0)
        break;
      platform::SleepMs(5);
    }
    hooked = true;
  }
};

Bench& TheBench() {
  static Bench* bench = new Bench();
  return *bench;
}

void BM_PresentUnhooked(benchmark::State& state) {
  Bench& bench = TheBench();
  if (bench.hooked)
    state.SkipWithError("already hooked");
  for (auto _ : state)
    bench.swap_chain->Present(0, 0);
}

void BM_PresentHookedIdle(benchmark::State& state) {
  Bench& bench = TheBench();
  bench.Hook();
  bench.agent->SetFrameCredit(0);
  for (auto _ : state)
    bench.swap_chain->Present(0, 0);
}

void BM_PresentHookedCopying(benchmark::State& state) {
  Bench& bench = TheBench();
  bench.Hook();
  for (auto _ : state) {
    bench.agent->SetFrameCredit(5);
    bench.swap_chain->Present(0, 0);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}

void BM_MemcpyOneFrame(benchmark::State& state) {
  std::vector<uint8_t> from(size_t{kWidth} * kHeight * 4, 1), to(from.size());
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * from.size());
}

// Unhooked first: the hook stays once attached.
BENCHMARK(BM_PresentUnhooked);
BENCHMARK(BM_PresentHookedIdle);
BENCHMARK(BM_PresentHookedCopying);
BENCHMARK(BM_MemcpyOneFrame);

}  // namespace
}  // namespace vesk::capture

BENCHMARK_MAIN();

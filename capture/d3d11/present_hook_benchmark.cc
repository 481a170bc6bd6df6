// What the Direct3D 11 present hook adds to one present of a 1920 x 1080
// back buffer: unhooked, hooked while the agent asks for nothing, hooked
// while it asks for every frame; and, to compare, the copies a captured frame
// cannot do without over the same working set: back buffer to staging
// texture, staging texture to the shared-memory slot.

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

void BM_CopyWorkingSet(benchmark::State& state) {
  const size_t frame = size_t{kWidth} * kHeight * 4;
  std::vector<uint8_t> back(frame, 1), staging(frame), slot(frame);
  for (auto _ : state) {
    memcpy(staging.data(), back.data(), frame);
    memcpy(slot.data(), staging.data(), frame);
    benchmark::DoNotOptimize(slot.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * frame);
}

// Unhooked first: the hook stays once attached.
BENCHMARK(BM_PresentUnhooked);
BENCHMARK(BM_PresentHookedIdle);
BENCHMARK(BM_PresentHookedCopying);
BENCHMARK(BM_CopyWorkingSet);

}  // namespace
}  // namespace vesk::capture

BENCHMARK_MAIN();

#include <benchmark/benchmark.h>

#include "agent/window/agent_view.h"
#include "platform/window/window.h"

namespace vesk::window {
namespace {

std::shared_ptr<FontManager> Fonts() {
  return std::make_shared<FontManager>([](int v) { return v; },
                                       std::make_shared<VeskFontResource>());
}

void SetUp(AgentView& view) {
  ViewState& s = view.state();
  s.page = kPageMain;
  s.status_image = 5;
  s.version_text = u"Ver 1.2.3.4";
  s.legal_text = u"Vesk";
}

// The baseline: one opaque fill of the whole back buffer.
void BM_PlainFill(benchmark::State& state) {
  gfx::Surface back(300, 410);
  for (auto _ : state) {
    gfx::FillRect(back, gfx::Rect{0, 0, 300, 410}, gfx::RGB(0x28, 0x2F, 0x3B));
    benchmark::DoNotOptimize(back.data());
  }
}
BENCHMARK(BM_PlainFill);

// One full repaint of the main page (fonts and scaled frames cached).
void BM_FullRepaint(benchmark::State& state) {
  AgentView view(Fonts());
  SetUp(view);
  gfx::Surface back(300, 410);
  view.Paint(&back, false);
  for (auto _ : state) {
    view.Paint(&back, false);
    benchmark::DoNotOptimize(back.data());
  }
}
BENCHMARK(BM_FullRepaint);

// One animation frame: advance the status animation and repaint; the first
// lap scales each frame once, later laps only blit.
void BM_AnimationFrame(benchmark::State& state) {
  AgentView view(Fonts());
  SetUp(view);
  gfx::Surface back(300, 410);
  for (auto _ : state) {
    view.AdvanceStatusFrame();
    view.Paint(&back, false);
    benchmark::DoNotOptimize(back.data());
  }
}
BENCHMARK(BM_AnimationFrame);

}  // namespace
}  // namespace vesk::window

BENCHMARK_MAIN();

#include "rtc/pc/cpu_adaptation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc {
namespace {

// One second of a 30 fps source: `busy` the share of it spent encoding,
// `drops` frames given while the encoder was busy.
struct Window {
  double busy;
  int drops = 0;
};

struct Step {
  double scale;
  double max_fps;
};

std::vector<Step> RunWindows(CpuAdaptation* a, const std::vector<Window>& windows) {
  std::vector<Step> steps;
  int64_t now = 5000000;
  a->Update(now, 30);  // opens the first window
  for (const Window& w : windows) {
    for (int i = 0; i < 30; ++i) {
      a->OnFrameIn(i < w.drops);
      if (i >= w.drops)
        a->OnFrameEncoded(static_cast<int64_t>(w.busy * 1e6 / (30 - w.drops)));
    }
    now += CpuAdaptation::kWindowUs;
    a->Update(now, 30);
    steps.push_back({a->limits().scale, a->limits().max_fps});
  }
  return steps;
}

TEST(CpuAdaptationTest, StepsByThePreferenceAndBack) {
  const Window over{0.95}, calm{0.2}, fine{0.6};
  struct Case {
    const char* name;
    DegradationPreference preference;
    bool enabled;
    std::vector<Window> windows;
    std::vector<Step> expected;
  } cases[] = {
      // Each step is followed by a window that still shows the old stream.
      {"frame rate first lowers the resolution",
       DegradationPreference::MAINTAIN_FRAMERATE,
       true,
       {over, over, over, fine, fine},
       {{0.75, 0}, {0.75, 0}, {0.5625, 0}, {0.5625, 0}, {0.5625, 0}}},
      {"resolution first lowers the frame rate",
       DegradationPreference::MAINTAIN_RESOLUTION,
       true,
       {over, over, over},
       {{1, 20}, {1, 20}, {1, 30.0 * 4 / 9}}},
      {"balanced takes turns",
       DegradationPreference::BALANCED,
       true,
       {over, over, over, over, over},
       {{0.75, 0}, {0.75, 0}, {0.75, 20}, {0.75, 20}, {0.5625, 20}}},
      {"frames given while busy are overuse too",
       DegradationPreference::MAINTAIN_FRAMERATE,
       true,
       {{0.5, 6}},
       {{0.75, 0}}},
      {"calm seconds step back up, one step each",
       DegradationPreference::MAINTAIN_FRAMERATE,
       true,
       {over, calm, over, calm, calm, calm, calm, calm, calm},
       {{0.75, 0},
        {0.75, 0},
        {0.5625, 0},
        {0.5625, 0},
        {0.5625, 0},
        {0.5625, 0},
        {0.75, 0},
        {0.75, 0},
        {0.75, 0}}},
      {"disabled preference",
       DegradationPreference::DISABLED,
       true,
       {over, over},
       {{1, 0}, {1, 0}}},
      {"CPU adaptation off",
       DegradationPreference::MAINTAIN_FRAMERATE,
       false,
       {over, over},
       {{1, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuAdaptation a;
    a.SetPreference(c.preference);
    a.SetEnabled(c.enabled);
    const std::vector<Step> steps = RunWindows(&a, c.windows);
    ASSERT_EQ(steps.size(), c.expected.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_DOUBLE_EQ(steps[i].scale, c.expected[i].scale) << "window " << i;
      EXPECT_NEAR(steps[i].max_fps, c.expected[i].max_fps, 1e-9) << "window " << i;
    }
  }
}

TEST(CpuAdaptationTest, ANewPreferenceStartsOver) {
  CpuAdaptation a;
  a.SetPreference(DegradationPreference::MAINTAIN_FRAMERATE);
  RunWindows(&a, {{0.95}});
  ASSERT_TRUE(a.limited());
  a.SetPreference(DegradationPreference::MAINTAIN_RESOLUTION);
  EXPECT_FALSE(a.limited());
  EXPECT_EQ(a.limits().scale, 1.0);
}

}  // namespace
}  // namespace rtc

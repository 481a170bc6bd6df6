// glxgears, a real OpenGL program, started with libk1v64.so preloaded and a
// registry entry for its process: the agent's side receives frames of its
// window's size with a real picture in them.

#include <stdlib.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "capture/common/test_support/agent_side.h"
#include "platform/base/tick.h"
#include "platform/process/spawn.h"

namespace vesk::capture {
namespace {

using testing::AgentSide;

TEST(CaptureGlxgearsTest, FramesOfTheWindowArrive) {
  if (!getenv("DISPLAY"))
    GTEST_SKIP() << "no X display";
  const std::string temp = testing::UseFreshTempDir();
  auto registry = testing::FakeRegistry::Create();
  ASSERT_TRUE(registry);
  const std::string build = getenv("VESK_BUILD_DIR");
  const std::string entry = "K1_HVS_LIVE/gears-user/x/2";
  auto child = platform::SpawnProcess(
      build + "/bin/capture_gl_launcher",
      {build + "/lib/libk1v64.so", entry, "glxgears", "-geometry", "320x240+0+0"});
  ASSERT_TRUE(child.started);

  std::unique_ptr<AgentSide> agent;
  const uint32_t start = platform::GetTickCount();
  while (!agent && platform::GetTickCount() - start < 15000) {
    agent = AgentSide::Open(entry);
    if (!agent)
      platform::SleepMs(20);
  }
  ASSERT_TRUE(agent) << testing::ReadFileText(temp + "vlogk1_" + std::to_string(child.pid) +
                                              ".log");
  EXPECT_EQ(agent->status(), 12100u);
  EXPECT_EQ(agent->game_key(), 1u);

  agent->AskProbe();
  auto frame = agent->WaitFrame(15000, &testing::BgrRow);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 240u);
  EXPECT_EQ(frame->bytes.size(), 320u * 240u * 3u);
  EXPECT_EQ(agent->status(), 13001u);
  // The gears are drawn: not every byte is the same.
  const auto [low, high] = std::minmax_element(frame->bytes.begin(), frame->bytes.end());
  EXPECT_NE(*low, *high);

  // Frames keep coming while the credit is refilled.
  auto second = agent->WaitFrame(15000, &testing::BgrRow);
  ASSERT_TRUE(second);
  EXPECT_NE(second->copy_tick, frame->copy_tick);
  EXPECT_EQ(second->width, 320u);

  platform::KillProcess(child.pid);
  int code = 0;
  platform::WaitForExit(child.pid, 5000, &code);
  const std::string log =
      testing::ReadFileText(temp + "vlogk1_" + std::to_string(child.pid) + ".log");
  EXPECT_NE(log.find("]OK,"), std::string::npos) << log;
}

}  // namespace
}  // namespace vesk::capture

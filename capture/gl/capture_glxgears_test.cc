// glxgears, a real OpenGL program, started with libk1v64.so preloaded and a
// registry entry for its process: the agent's side receives frames of its
// window's size with a real picture in them.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
  testing::UseFreshTempDirOnce();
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
  ASSERT_TRUE(agent) << testing::ModuleLogText("k1", child.pid);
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
  const std::string log = testing::ModuleLogText("k1", child.pid);
  EXPECT_NE(log.find("]OK,"), std::string::npos) << log;
}

// A program without the OpenGL library: the module refuses to load, and with
// no private folder to log into its failure line goes to standard output.
TEST(CaptureGlxgearsTest, NoOpenGlLibraryAndNoLogFolder) {
  testing::UseFreshTempDirOnce();
  auto registry = testing::FakeRegistry::Create();
  ASSERT_TRUE(registry);
  const std::string build = getenv("VESK_BUILD_DIR");
  const std::string launcher = build + "/bin/capture_gl_launcher";
  const std::string module = build + "/lib/libk1v64.so";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("VESK_TEMP_DIR", "/proc/self/no-such-folder", 1);
    execl(launcher.c_str(), launcher.c_str(), module.c_str(), "K1_HVS_LIVE/plain/x/2", "true",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
    output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(output.find("]12003,69,126,k1\n"), std::string::npos) << output;
  EXPECT_FALSE(AgentSide::Open("K1_HVS_LIVE/plain/x/2"));  // nothing left behind
}

}  // namespace
}  // namespace vesk::capture

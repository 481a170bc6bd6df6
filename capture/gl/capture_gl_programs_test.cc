// Real OpenGL programs started with libk1v64.so preloaded and a registry
// entry for their process: the agent's side receives frames of the window's
// size with the program's picture in them, however the program reaches
// OpenGL (linked, loaded at run time, the swap taken through
// glXGetProcAddress as SDL2 takes it).

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/common/test_support/agent_side.h"
#include "platform/base/scoped_fd.h"
#include "platform/process/spawn.h"
#include "platform/test_support/wait.h"

namespace vesk::capture {
namespace {

using testing::AgentSide;

constexpr char kTestGl2[] = "/usr/libexec/installed-tests/SDL2/testgl2";

// BGR of the pixel at (x, y), counted from the bottom-left.
uint32_t PixelAt(const testing::Frame& frame, uint32_t x, uint32_t y) {
  const uint8_t* p = frame.bytes.data() + (y * frame.width + x) * 3;
  return p[0] | p[1] << 8 | p[2] << 16;
}

TEST(CaptureGlProgramsTest, FramesOfTheWindowArrive) {
  if (!getenv("DISPLAY"))
    GTEST_SKIP() << "no X display";
  testing::UseFreshTempDirOnce();
  setenv("SDL_VIDEODRIVER", "x11", 1);
  auto registry = testing::FakeRegistry::Create();
  ASSERT_TRUE(registry);
  const std::string build = getenv("VESK_BUILD_DIR");
  const std::string gl_game = build + "/bin/games/gl_game";
  struct Case {
    const char* name;
    std::vector<std::string> program;
    bool halves;  // left half red, right half green
  } cases[] = {
      {"glxgears, linked with libGL", {"glxgears", "-geometry", "320x240+0+0"}, false},
      {"libGL loaded after the module", {gl_game, "--late", "500"}, true},
      {"swap taken through glXGetProcAddressARB", {gl_game, "--swap-by-proc-address"}, true},
      {"SDL2's testgl2", {kTestGl2, "--geometry", "320x240"}, false},
  };
  int seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.program[0] == kTestGl2 && access(kTestGl2, X_OK) != 0) {
      ADD_FAILURE() << kTestGl2 << " is missing (scripts/install-deps.sh installs it)";
      continue;
    }
    const std::string entry = "K1_HVS_LIVE/gl-user-" + std::to_string(++seq) + "/x/2";
    std::vector<std::string> args = {build + "/lib/libk1v64.so", entry};
    args.insert(args.end(), c.program.begin(), c.program.end());
    auto child = platform::SpawnProcess(build + "/bin/capture_gl_launcher", args);
    ASSERT_TRUE(child.started);
    // The program is ended on every way out of the case, a failed assertion
    // too: one left running keeps the test's output open, and the run would
    // wait for it until its time-out instead of reporting the failure.
    struct Ender {
      int pid;
      bool ended = false;
      void End() {
        if (ended)
          return;
        ended = true;
        platform::KillProcess(pid);
        int code = 0;
        platform::WaitForExit(pid, 5000, &code);
      }
      ~Ender() { End(); }
    } ender{child.pid};

    std::unique_ptr<AgentSide> agent;
    ASSERT_TRUE(test::WaitUntil([&] { return (agent = AgentSide::Open(entry)) != nullptr; }))
        << testing::ModuleLogText("k1", child.pid);
    EXPECT_EQ(agent->game_key(), 1u);

    agent->AskProbe();
    auto frame = agent->WaitFrame(&testing::BgrRow);
    ASSERT_TRUE(frame) << testing::ModuleLogText("k1", child.pid);
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 240u);
    EXPECT_EQ(frame->bytes.size(), 320u * 240u * 3u);
    EXPECT_EQ(agent->status(), 13001u);
    if (c.halves) {
      EXPECT_EQ(PixelAt(*frame, 10, 120), 0xFF0000u);
      EXPECT_EQ(PixelAt(*frame, 310, 120), 0x00FF00u);
    } else {
      // The program drew something: not every byte is the same.
      const auto [low, high] = std::minmax_element(frame->bytes.begin(), frame->bytes.end());
      EXPECT_NE(*low, *high);
    }
    // Frames keep coming while the credit is refilled.
    auto second = agent->WaitFrame(&testing::BgrRow);
    ASSERT_TRUE(second);
    EXPECT_NE(second->copy_tick, frame->copy_tick);

    ender.End();
    const std::string log = testing::ModuleLogText("k1", child.pid);
    EXPECT_NE(log.find("]OK,"), std::string::npos) << log;
  }
}

// With no private folder to log into, the module's failure line goes to
// standard output.
TEST(CaptureGlProgramsTest, FailureWithoutALogFolderGoesToStandardOutput) {
  testing::UseFreshTempDirOnce();
  auto registry = testing::FakeRegistry::Create();
  ASSERT_TRUE(registry);
  const std::string build = getenv("VESK_BUILD_DIR");
  const std::string launcher = build + "/bin/capture_gl_launcher";
  const std::string module = build + "/lib/libk1v64.so";
  platform::ScopedFd out_read, out_write;
  ASSERT_TRUE(platform::CreatePipe(&out_read, &out_write, 0));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out_write.get(), STDOUT_FILENO);
    out_read.reset();
    out_write.reset();
    setenv("VESK_TEMP_DIR", "/proc/self/no-such-folder", 1);
    execl(launcher.c_str(), launcher.c_str(), module.c_str(), "ZZ_NO_SUCH_GAME/plain/x/2", "true",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  out_write.reset();
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = read(out_read.get(), buffer, sizeof(buffer))) > 0)
    output.append(buffer, n);
  out_read.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(output.find("]12001,1158,0,ZZ_NO_SUCH_GAME\n"), std::string::npos) << output;
  EXPECT_FALSE(AgentSide::Open("ZZ_NO_SUCH_GAME/plain/x/2"));  // nothing left behind
}

}  // namespace
}  // namespace vesk::capture

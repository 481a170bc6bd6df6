// Each Direct3D module in a test game of its own process: the game registers,
// loads the module, renders the moving test picture, resizes, plays a tone,
// unloads the module and keeps rendering. The test plays the agent.

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/common/test_support/agent_side.h"
#include "platform/process/spawn.h"
#include "platform/test_support/wait.h"
#include "testing/games/audio/frame_pattern.h"

namespace vesk::capture {
namespace {

using testing::AgentSide;
using testing::Frame;
using testing::Row32Word;

struct GameCase {
  const char* name;
  const char* game;
  const char* module;
  const char* entry;
  std::vector<std::string> flags;
  bool ten_bit;    // R10G10B10A2, else BGRA
  int audio_bits;  // of the packets (family 6: 16-bit PCM); 0: not checked
};

uint32_t Expected(bool ten_bit, uint32_t n, uint32_t x, uint32_t y) {
  const games::Rgb c = games::PatternColor(n, x, y);
  return ten_bit ? games::PackR10G10B10A2(c) : games::PackBgra(c) & 0xFFFFFF;
}

// The frame number whose picture the frame shows, checked over a grid.
bool ShowsTheTestPicture(const Frame& frame, bool ten_bit) {
  const uint32_t mask = ten_bit ? 0xFFFFFFFFu : 0xFFFFFFu;
  for (uint32_t n = 0; n < 4096; ++n) {
    if ((Row32Word(frame, 0, 0) & mask) != Expected(ten_bit, n, 0, 0))
      continue;
    bool all = true;
    for (uint32_t y = 0; y < frame.height && all; y += 97)
      for (uint32_t x = 0; x < frame.width && all; x += 131)
        all = (Row32Word(frame, x, y) & mask) == Expected(ten_bit, n, x, y);
    if (all)
      return true;
  }
  return false;
}

class CaptureGamesTest : public ::testing::TestWithParam<GameCase> {};

TEST_P(CaptureGamesTest, FramesResizeAudioAndUnload) {
  const GameCase& c = GetParam();
  if (std::string(c.game) == "d3d9_game" && !getenv("DISPLAY"))
    GTEST_SKIP() << "no X display";
  testing::UseFreshTempDirOnce();
  auto registry = testing::FakeRegistry::Create();
  ASSERT_TRUE(registry);
  const std::string build = getenv("VESK_BUILD_DIR");
  std::vector<std::string> args = {"--module=" + build + "/lib/" + c.module,
                                   "--audio=float",
                                   "--frames=600",
                                   "--resize-after=350",
                                   "--frame-ms=5",
                                   "--linger=40"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  auto child = platform::SpawnProcess(build + "/bin/games/" + c.game, args);
  ASSERT_TRUE(child.started);
  // A game left running by a failed check would hold the registry.
  struct Reaper {
    int pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped)
        return;
      int code = 0;
      platform::KillProcess(pid);
      platform::WaitForExit(pid, 5000, &code);
    }
  } reaper{child.pid};

  std::unique_ptr<AgentSide> agent;
  ASSERT_TRUE(test::WaitUntil([&] { return (agent = AgentSide::Open(c.entry)) != nullptr; }));
  auto frame = agent->WaitFrame(&testing::Row32);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_TRUE(ShowsTheTestPicture(*frame, c.ten_bit));

  // The tone arrives in the ring while credit is granted. (TSv64 and the
  // family-6 rules pick a float stream only when the game asks for its
  // render client after the hooks are in, which races with this game's start
  // of its tone; the in-process audio tests cover them.)
  ASSERT_TRUE(agent->OpenRing());
  std::vector<testing::AudioPacket> packets;
  if (c.audio_bits != 0) {
    ASSERT_TRUE(test::WaitUntil([&] {
      agent->SetAudioCredit(100);
      auto more = agent->ReadPackets();
      packets.insert(packets.end(), more.begin(), more.end());
      return !packets.empty();
    }));
    EXPECT_EQ(packets[0].bits, c.audio_bits);
    EXPECT_EQ(packets[0].channels, 2);
  }

  // The resize is followed (a loaded machine slows the game down well past
  // its nominal 5 ms a frame).
  std::optional<Frame> resized;
  test::WaitUntil([&] {
    resized = agent->WaitFrame(&testing::Row32);
    return resized && resized->width == 1920;
  });
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->width, 1920u);
  EXPECT_EQ(resized->height, 1080u);
  EXPECT_TRUE(ShowsTheTestPicture(*resized, c.ten_bit));

  // The game unloads the module and runs on to a clean end.
  int code = -1;
  EXPECT_EQ(platform::WaitForExit(child.pid, test::kHangBoundMs, &code),
            platform::WaitStatus::kExited);
  reaper.reaped = true;
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modules,
    CaptureGamesTest,
    ::testing::Values(
        GameCase{"TS", "d3d11_game", "libTSv64.so", "TS_HVS_LIVE/user0/x/1", {}, true, 0},
        GameCase{"mrrw",
                 "d3d9_game",
                 "libmrrwv64.so",
                 "MRRW_HVS_LIVE/user0/x/1",
                 {"--device=nullref"},
                 false,
                 0},
        GameCase{"k2", "d3d9_game", "libk2v64.so", "K2_HVS_LIVE/user0/x/1", {}, false, 32}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::capture

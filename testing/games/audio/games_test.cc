// Runs the test games as separate processes, the way capture tests do, and
// checks what they promise: their summary line, their registry entry, the
// tone the endpoint received and how they take the stand-ins' failure
// switches.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture/common/capture_layout.h"
#include "platform/base/process_info.h"
#include "platform/shm/shared_memory.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/test_support/wait.h"
#include "testing/games/audio/audio_player.h"
#include "testing/games/audio/game_process.h"

namespace vesk::games {
namespace {

TEST(GamesTest, RenderResizeAndFinish) {
  struct Case {
    const char* game;
    std::vector<std::string> args;
    const char* last_line;
  } cases[] = {
      {"d3d11_game",
       {"--frames=6", "--resize-after=3", "--size=64x32", "--resize-to=96x48", "--frame-ms=0",
        "--linger=2"},
       "d3d11_game: done frames=8 presents=8 size=96x48"},
      {"d3d11_game",
       {"--frames=3", "--format=b8g8r8a8", "--driver=null", "--size=32x32", "--frame-ms=0",
        "--linger=0", "--audio=pcm16"},
       "d3d11_game: done frames=3 presents=3 size=32x32"},
      {"d3d9_game",
       {"--no-window", "--device=nullref", "--format=r5g6b5", "--frames=6", "--resize-after=3",
        "--size=64x32", "--resize-to=96x48", "--frame-ms=0", "--linger=2"},
       "d3d9_game: done frames=8 scenes=8 size=96x48"},
      {"d3d9_game",
       {"--no-window", "--multisample=4", "--frames=2", "--size=40x20", "--frame-ms=0",
        "--linger=1", "--resize-after=-1"},
       "d3d9_game: done frames=3 scenes=3 size=40x20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game);
    GameResult r = RunGame(c.game, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.last_line, c.last_line) << r.output;
  }
  EXPECT_EQ(RunGame("d3d11_game", {"--bogus"}).exit_code, 2);
  EXPECT_EQ(RunGame("d3d9_game", {"--format=yuv"}).exit_code, 2);
}

// The entry is what a game client writes: process id, creation time and
// "<key>/<user>/<third>/<loader>", freed when the game ends.
TEST(GamesTest, RegistersInTheGameRegistry) {
  GameRun run =
      StartGame("d3d11_game", {"--key=TS_HVS_TEST", "--user=u1", "--third=t", "--frames=400",
                               "--size=16x16", "--frame-ms=10", "--linger=0"});
  std::unique_ptr<platform::SharedMemory> registry;
  const capture::GameRegistrySlot* found = nullptr;
  test::WaitUntil([&] {
    if (!registry)
      registry = platform::SharedMemory::Open(capture::kGameRegistryName);
    if (registry) {
      auto* slots = reinterpret_cast<const capture::GameRegistrySlot*>(registry->data());
      for (uint32_t s = 0; s < capture::kGameRegistrySlotCount; ++s) {
        if (capture::Load(slots[s].process_id) == static_cast<uint32_t>(run.pid))
          found = &slots[s];
      }
    }
    return found != nullptr;
  });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(capture::EntryTextOf(*found), "TS_HVS_TEST/u1/t/1");
  uint64_t start = 0;
  ASSERT_TRUE(platform::GetProcessCreationTime(static_cast<uint32_t>(run.pid), &start));
  EXPECT_EQ(found->time_low, static_cast<uint32_t>(start));
  EXPECT_EQ(found->time_high, static_cast<uint32_t>(start >> 32));
  kill(run.pid, SIGTERM);
  FinishGame(std::move(run));
  // Killed, the game could not free its entry; a clean end frees it.
  GameResult r = RunGame("d3d11_game", {"--user=u2", "--frames=1", "--size=8x8", "--linger=0"});
  EXPECT_EQ(r.exit_code, 0);
  auto* slots = reinterpret_cast<const capture::GameRegistrySlot*>(registry->data());
  int seen = 0;
  for (uint32_t s = 0; s < capture::kGameRegistrySlotCount; ++s) {
    if (capture::EntryTextOf(slots[s]) != "TS_HVS_LIVE/u2/x/1")
      continue;
    ++seen;
    EXPECT_EQ(capture::Load(slots[s].process_id), 0u);
  }
  EXPECT_EQ(seen, 1);
}

TEST(GamesTest, AudioGamePlaysTheToneUnchanged) {
  const test::ScratchDir dir("vesk-games-test");
  const std::string record = dir / "tone.raw";
  GameResult r = RunGame("audio_game", {"--seconds=0.2", "--linger=3", "--record=" + record});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  unsigned long long releases = 0, frames = 0, failures = 9;
  ASSERT_EQ(
      std::sscanf(r.last_line.c_str(), "audio_game: done releases=%llu frames=%llu failures=%llu",
                  &releases, &frames, &failures),
      3)
      << r.last_line;
  EXPECT_GT(releases, 0u);
  EXPECT_EQ(failures, 0u);
  std::ifstream in(record, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), frames * 8);  // float stereo
  for (uint64_t f = 0; f < frames; f += 97) {
    float left, right;
    std::memcpy(&left, &bytes[f * 8], 4);
    std::memcpy(&right, &bytes[f * 8 + 4], 4);
    ASSERT_EQ(left, ToneSample(f, 48000)) << f;
    ASSERT_EQ(right, left);
  }
}

TEST(GamesTest, FailureSwitchesReachTheGames) {
  GameResult hw = RunGame("d3d11_game", {"--frames=1", "--size=8x8", "--linger=0"},
                          {"VESK_D3D11_FAIL=hardware=0x887A0004"});
  EXPECT_EQ(hw.exit_code, 1);
  EXPECT_NE(hw.output.find("D3D11CreateDeviceAndSwapChain failed, hr 0x887A0004"),
            std::string::npos)
      << hw.output;
  GameResult null_type =
      RunGame("d3d11_game", {"--frames=1", "--size=8x8", "--linger=0", "--driver=null"},
              {"VESK_D3D11_FAIL=hardware=0x887A0004"});
  EXPECT_EQ(null_type.exit_code, 0) << null_type.output;
  GameResult hal = RunGame("d3d9_game", {"--no-window", "--frames=1", "--size=8x8", "--linger=0"},
                           {"VESK_D3D9_FAIL=hal=0x8876086A"});
  EXPECT_EQ(hal.exit_code, 1);
  EXPECT_NE(hal.output.find("CreateDevice failed, hr 0x8876086A"), std::string::npos);
  GameResult audio = RunGame("audio_game", {"--seconds=0.1", "--linger=0"},
                             {"VESK_COREAUDIO_FAIL=getbuffer=0x88890004@3"});
  EXPECT_EQ(audio.exit_code, 0) << audio.output;
  EXPECT_NE(audio.last_line.find("failures=3"), std::string::npos) << audio.last_line;
}

}  // namespace
}  // namespace vesk::games

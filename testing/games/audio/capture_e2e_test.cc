// The test games with the real capture modules loaded, read from the agent's
// side of the shared memory: the frames that arrive are the games' pictures,
// before and after a resize, and the game survives the module's unload.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture/common/capture_layout.h"
#include "capture/common/test_support/agent_side.h"
#include "platform/base/tick.h"
#include "platform/shm/shared_memory.h"
#include "platform/test_support/wait.h"
#include "testing/games/audio/audio_player.h"
#include "testing/games/audio/frame_pattern.h"
#include "testing/games/audio/game_process.h"
#include "testing/games/audio/game_support.h"

namespace vesk::games {
namespace {

std::string Module(const std::string& name) {
  const char* build = std::getenv("VESK_BUILD_DIR");
  return std::string(build ? build : "..") + "/lib/" + name;
}

uint32_t FourBytesPerPixel(uint32_t width) {
  return 4 * width;
}

// The frame number whose picture starts with this red value (3n mod 256).
uint32_t FrameOfRed(uint8_t red) {
  return (171u * red) & 0xFF;
}  // 171 = 1/3 mod 256

std::unique_ptr<capture::testing::AgentSide> OpenBlock(const std::string& entry) {
  std::unique_ptr<capture::testing::AgentSide> side;
  test::WaitUntil([&] { return (side = capture::testing::AgentSide::Open(entry)) != nullptr; });
  return side;
}

// Waits for a frame of the given size and checks it is exactly the picture
// of some frame of the game.
void ExpectPictureFrame(capture::testing::AgentSide* side,
                        uint32_t width,
                        uint32_t height,
                        PixelLayout layout) {
  std::optional<capture::testing::Frame> frame;
  // Frames of the size before keep coming until the game has resized.
  test::WaitUntil([&] {
    frame = side->WaitFrame(FourBytesPerPixel);
    return frame && frame->width == width && frame->height == height;
  });
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->width, width);
  ASSERT_EQ(frame->height, height);
  ASSERT_EQ(frame->bytes.size(), size_t{width} * height * 4);
  uint32_t first;
  std::memcpy(&first, frame->bytes.data(), 4);
  uint8_t red = layout == PixelLayout::kBgra ? static_cast<uint8_t>(first >> 16)
                                             : static_cast<uint8_t>((first & 0x3FF) >> 2);
  uint32_t n = FrameOfRed(red);
  std::vector<uint8_t> expected(frame->bytes.size());
  DrawPattern(n, width, height, layout, expected.data(), width * 4);
  EXPECT_TRUE(frame->bytes == expected) << "frame " << n << " differs";
}

TEST(CaptureE2eTest, Direct3D11GameIsCapturedAcrossAResize) {
  GameRun run =
      StartGame("d3d11_game", {"--module=" + Module("libTSv64.so"), "--user=e2e11",
                               "--size=320x200", "--resize-after=150", "--resize-to=400x240",
                               "--frames=300", "--frame-ms=10", "--linger=20"});
  auto side = OpenBlock("TS_HVS_LIVE/e2e11/x/1");
  ASSERT_NE(side, nullptr);
  ExpectPictureFrame(side.get(), 320, 200, PixelLayout::kR10G10B10A2);
  ExpectPictureFrame(side.get(), 400, 240, PixelLayout::kR10G10B10A2);
  GameResult r = FinishGame(std::move(run));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.last_line, "d3d11_game: done frames=320 presents=320 size=400x240") << r.output;
}

TEST(CaptureE2eTest, Direct3D9GameIsCapturedAcrossAReset) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "needs an X display for the game window";
  GameRun run =
      StartGame("d3d9_game", {"--module=" + Module("libk2v64.so"), "--user=e2e9", "--size=320x200",
                              "--resize-after=150", "--resize-to=400x240", "--frames=300",
                              "--frame-ms=10", "--linger=20"});
  auto side = OpenBlock("K2_HVS_LIVE/e2e9/x/1");
  ASSERT_NE(side, nullptr);
  ExpectPictureFrame(side.get(), 320, 200, PixelLayout::kBgra);
  ExpectPictureFrame(side.get(), 400, 240, PixelLayout::kBgra);
  GameResult r = FinishGame(std::move(run));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.last_line, "d3d9_game: done frames=320 scenes=320 size=400x240") << r.output;
}

// The packets of the game's sound are its tone, sample for sample.
TEST(CaptureE2eTest, AudioGameToneArrivesInTheRing) {
  const std::string entry = "K2_HVS_LIVE/e2ea/x/1";
  // The agent has made the ring before the module looks for it.
  auto ring = platform::SharedMemory::Create(
      capture::AudioRingName(capture::CaptureInfoName(entry)), capture::kAudioRingSize, nullptr);
  ASSERT_NE(ring, nullptr);
  capture::Store(capture::RingHeader(ring->data())->credit, capture::kAudioCreditRefill);
  GameRun run = StartGame("audio_game", {"--module=" + Module("libk2v64.so"), "--key=K2_HVS_LIVE",
                                         "--user=e2ea", "--seconds=2", "--linger=10"});
  auto side = OpenBlock(entry);
  ASSERT_NE(side, nullptr);
  ASSERT_TRUE(side->OpenRing());
  std::vector<capture::testing::AudioPacket> packets;
  test::WaitUntil([&] {
    side->SetAudioCredit(capture::kAudioCreditRefill);
    for (auto& packet : side->ReadPackets())
      packets.push_back(std::move(packet));
    return packets.size() >= 20;
  });
  ASSERT_GE(packets.size(), 20u);
  for (const auto& packet : packets) {
    EXPECT_EQ(packet.format_tag, 0xFFFE);
    EXPECT_EQ(packet.channels, 2);
    EXPECT_EQ(packet.rate, 48000u);
    EXPECT_EQ(packet.bits, 32);
    EXPECT_EQ(packet.extra_size, 22);
    ASSERT_EQ(packet.samples.size(), size_t{packet.frames} * 8);
    ASSERT_GT(packet.frames, 1u);
    // The game releases whole 10 ms periods of its tone, counted from 0:
    // the packet is one of them, both channels alike. (The tone repeats
    // every 1200 frames up to rounding, so every candidate start is tried.)
    auto is_tone_from = [&packet](uint64_t n) {
      for (uint32_t f = 0; f < packet.frames; ++f) {
        float left, right;
        std::memcpy(&left, packet.samples.data() + f * 8, 4);
        std::memcpy(&right, packet.samples.data() + f * 8 + 4, 4);
        if (left != ToneSample(n + f, 48000) || right != left)
          return false;
      }
      return true;
    };
    bool found = false;
    for (uint64_t n = 0; n < 48000 && !found; n += packet.frames)
      found = is_tone_from(n);
    EXPECT_TRUE(found) << "a packet of " << packet.frames << " frames that is not the tone";
  }
  GameResult r = FinishGame(std::move(run));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.last_line.find("failures=0"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace vesk::games

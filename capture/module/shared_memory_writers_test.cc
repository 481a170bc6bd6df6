// The frame-buffer and audio-ring writers against a control block of their
// own, read back through the independent agent-side reader.

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/common/test_support/agent_side.h"
#include "capture/module/audio_ring_writer.h"
#include "capture/module/frame_buffer_writer.h"
#include "platform/base/tick.h"
#include "platform/shm/shared_memory.h"
#include "platform/shm/shared_wait.h"
#include "platform/test_support/wait.h"

namespace vesk::capture {
namespace {

using testing::AgentSide;

class WritersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::UseFreshTempDir(); }
  void SetUp() override {
    entry_ = "K2_HVS_LIVE/w-user/x/" + std::to_string(++counter_);
    agent_ = AgentSide::CreateAsScan(entry_, 7);
    ASSERT_TRUE(agent_);
    block_ = platform::SharedMemory::Open(agent_->block_name());
    info_ = reinterpret_cast<CaptureInfo*>(block_->data());
    writer_.Reset(info_, agent_->block_name());
  }
  void TearDown() override { writer_.Close(); }

  // One frame of `width` x `height` 32-bit pixels whose bytes all equal `fill`.
  uint32_t WriteFrame(uint32_t width, uint32_t height, uint8_t fill, FrameSlot* slot) {
    Store(info_->width, static_cast<uint16_t>(width));
    Store(info_->height, static_cast<uint16_t>(height));
    const uint32_t code = writer_.Acquire(uint64_t{width} * 4 * height, slot);
    if (code != kFrameBufferOk)
      return code;
    writer_.BeginCopy();
    memset(slot->data, fill, size_t{width} * 4 * height);
    writer_.Publish(*slot, true, width * 4, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height));
    return code;
  }

  static int counter_;
  std::string entry_;
  std::unique_ptr<AgentSide> agent_;
  std::unique_ptr<platform::SharedMemory> block_;
  CaptureInfo* info_ = nullptr;
  FrameBufferWriter writer_;
};
int WritersTest::counter_ = 0;

TEST_F(WritersTest, FirstFramesAlternateBetweenTheSlots) {
  EXPECT_FALSE(agent_->ReadFrame(&testing::Row32));  // seq 0: nothing to read yet
  FrameSlot slot;
  ASSERT_EQ(WriteFrame(1280, 720, 0x11, &slot), kFrameBufferOk);
  EXPECT_EQ(agent_->buffer_seq(), 1);
  EXPECT_EQ(agent_->slot_unit(), 1105920u);
  EXPECT_EQ(slot.number, 1u);
  auto frame = agent_->ReadFrame(&testing::Row32);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->slot, 1u);
  EXPECT_EQ(frame->bytes[0], 0x11);
  ASSERT_EQ(WriteFrame(1280, 720, 0x22, &slot), kFrameBufferOk);
  EXPECT_EQ(slot.number, 2u);
  auto raw = platform::SharedMemory::Open(agent_->block_name() + "_1");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 8847360u);
  EXPECT_EQ(raw->data()[4423680], 0x22);  // slot 2 starts at 4 x slot_unit
  EXPECT_EQ(agent_->ReadFrame(&testing::Row32)->bytes.back(), 0x22);
  EXPECT_EQ(info_->copy_seq % 2, 0u);
  EXPECT_EQ(info_->copy_seq, 4u);
}

TEST_F(WritersTest, GrowthMakesTheNextMappingShrinkKeepsIt) {
  FrameSlot slot;
  ASSERT_EQ(WriteFrame(1920, 1080, 1, &slot), kFrameBufferOk);
  ASSERT_EQ(WriteFrame(1280, 720, 2, &slot), kFrameBufferOk);
  EXPECT_EQ(agent_->buffer_seq(), 1);
  // Someone else holds the name of the next sequence: it is skipped.
  bool existed = false;
  auto squatter = platform::SharedMemory::Create(agent_->block_name() + "_2", 4096, &existed);
  ASSERT_TRUE(squatter);
  ASSERT_EQ(WriteFrame(2560, 1440, 3, &slot), kFrameBufferOk);
  EXPECT_EQ(agent_->buffer_seq(), 3);
  EXPECT_EQ(agent_->slot(), 1u);
  auto frame = agent_->ReadFrame(&testing::Row32);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 2560u);
  EXPECT_EQ(frame->bytes[12345], 3);
}

TEST_F(WritersTest, BrokenAndOversizedFrameBuffers) {
  FrameSlot slot;
  // Empty and oversized frames get no mapping and do not break the block.
  EXPECT_EQ(WriteFrame(0, 720, 1, &slot), kFrameBufferCreateFailed);
  Store(info_->width, uint16_t{9000});
  Store(info_->height, uint16_t{10});
  EXPECT_EQ(writer_.Acquire(0, &slot), kFrameBufferCreateFailed);
  EXPECT_EQ(agent_->buffer_seq(), 0);
  ASSERT_EQ(WriteFrame(640, 480, 1, &slot), kFrameBufferOk);
  // Padded rows wider than 4.8 bytes per pixel get a larger unit.
  Store(info_->width, uint16_t{100});
  Store(info_->height, uint16_t{100});
  ASSERT_EQ(writer_.Acquire(uint64_t{1024} * 100 * 2, &slot), kFrameBufferOk);
  EXPECT_GE(slot.capacity, uint64_t{1024} * 100 * 2);
  // The agent gave the frame buffer up: no further one is made.
  agent_->SetBufferSeq(-1);
  EXPECT_EQ(WriteFrame(640, 480, 1, &slot), kFrameBufferNoBlock);
  EXPECT_EQ(agent_->buffer_seq(), -1);
}

// Rows padded far past 4.8 bytes a pixel, right after a frame of the same
// size: the next mapping is made roomy enough (skipping a name someone else
// holds), and a block that names an object too small for its slots is
// refused rather than written past.
// The next present stores its size before it is copied (or when it is not
// copied at all): the frame in the slot keeps its own size, stored with it,
// and a reader that waits for the next frame is woken by its publication.
TEST_F(WritersTest, TheFrameSizeGoesWithItsSlotAndAWaitingReaderIsWoken) {
  FrameSlot slot;
  ASSERT_EQ(WriteFrame(640, 480, 5, &slot), kFrameBufferOk);
  Store(info_->width, uint16_t{320});
  Store(info_->height, uint16_t{240});
  auto frame = agent_->ReadFrame(&testing::Row32);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 480u);
  EXPECT_EQ(agent_->slot_size(frame->slot), 640u | 480u << 16);

  agent_->SetFrameWaiters(1);
  const uint32_t seen = std::atomic_ref<uint32_t>(info_->copy_seq).load();
  std::atomic<int> woke{-1};
  std::thread reader([&] {
    woke = static_cast<int>(
        platform::WaitWhileWordIs(agent_->copy_seq_word(), seen, vesk::test::kHangBoundMs));
  });
  platform::SleepMs(50);
  ASSERT_EQ(WriteFrame(320, 240, 6, &slot), kFrameBufferOk);
  reader.join();
  EXPECT_NE(woke, static_cast<int>(platform::WordWait::kTimedOut));
  EXPECT_EQ(agent_->slot_size(slot.number), 320u | 240u << 16);
}

TEST_F(WritersTest, PaddedPitchSquatterAndATooSmallNamedObject) {
  FrameSlot slot;
  ASSERT_EQ(WriteFrame(640, 480, 1, &slot), kFrameBufferOk);
  ASSERT_EQ(agent_->buffer_seq(), 1);
  auto squatter = platform::SharedMemory::Create(agent_->block_name() + "_2", 4096, nullptr);
  ASSERT_TRUE(squatter);
  constexpr uint32_t kPitch = 8192;
  ASSERT_EQ(writer_.Acquire(uint64_t{kPitch} * 480, &slot), kFrameBufferOk);
  EXPECT_EQ(agent_->buffer_seq(), 3);
  ASSERT_GE(slot.capacity, uint64_t{kPitch} * 480);
  writer_.BeginCopy();
  memset(slot.data, 7, size_t{kPitch} * 480);
  writer_.Publish(slot, true, kPitch, 640, 480);
  auto frame = agent_->ReadFrame(&testing::Row32);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pitch, kPitch);
  EXPECT_EQ(frame->bytes.back(), 7);

  auto small = platform::SharedMemory::Create(agent_->block_name() + "_9", 4096, nullptr);
  ASSERT_TRUE(small);
  agent_->SetBufferSeq(9);
  EXPECT_EQ(writer_.Acquire(uint64_t{kPitch} * 480, &slot), kFrameBufferViewFailed);
  EXPECT_EQ(agent_->buffer_seq(), -1);
}

TEST_F(WritersTest, AnotherWritersMappingIsFollowedByName) {
  FrameSlot slot;
  ASSERT_EQ(WriteFrame(640, 480, 1, &slot), kFrameBufferOk);
  FrameBufferWriter other;
  other.Reset(info_, agent_->block_name());
  Store(info_->width, uint16_t{1280});
  Store(info_->height, uint16_t{720});
  ASSERT_EQ(other.Acquire(0, &slot), kFrameBufferOk);  // makes seq 2
  Store(info_->width, uint16_t{640});
  Store(info_->height, uint16_t{480});
  ASSERT_EQ(writer_.Acquire(0, &slot), kFrameBufferOk);  // opens seq 2
  EXPECT_EQ(writer_.mapping_name(), agent_->block_name() + "_2");
  other.Close();
}

TEST_F(WritersTest, AudioPacketsWrapAndKeepTheHeaderOfAnExistingRing) {
  AudioRingWriter ring;
  ring.SetName(AudioRingName(agent_->block_name()));
  uint8_t* view = ring.Open();
  ASSERT_TRUE(view);
  // The next packet's 26-byte header begins 10 bytes before the end.
  Store(RingHeader(view)->write_offset, int32_t{kAudioRingDataSize - 10});
  ASSERT_TRUE(agent_->OpenRing());  // reads from the current write offset on
  PacketWaveFormat format = {kWaveFormatIeeeFloat, 2, 48000, 384000, 8, 32, 0};
  std::vector<uint8_t> samples(480 * 8);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(ring.WritePacket(reinterpret_cast<uint8_t*>(&format), sizeof(format), 480,
                             samples.data(), static_cast<uint32_t>(samples.size())),
            AudioRingWriter::WriteResult::kNoCredit);
  Store(RingHeader(view)->credit, int32_t{2});
  EXPECT_EQ(ring.WritePacket(reinterpret_cast<uint8_t*>(&format), sizeof(format), 480,
                             samples.data(), static_cast<uint32_t>(samples.size())),
            AudioRingWriter::WriteResult::kWritten);
  EXPECT_EQ(Load(RingHeader(view)->write_offset), static_cast<int32_t>(26 + 3840 - 10));
  EXPECT_EQ(Load(RingHeader(view)->credit), 1);
  auto packets = agent_->ReadPackets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].frames, 480u);
  EXPECT_EQ(packets[0].rate, 48000u);
  EXPECT_EQ(packets[0].samples, samples);

  // A second writer opening the same ring keeps its header.
  AudioRingWriter second;
  second.SetName(AudioRingName(agent_->block_name()));
  uint8_t* again = second.Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(Load(RingHeader(again)->credit), 1);
  EXPECT_EQ(Load(RingHeader(again)->write_offset), static_cast<int32_t>(26 + 3840 - 10));
  // Packets too large for the ring are refused whole.
  std::vector<uint8_t> huge(kMaxAudioPacketBytes);
  EXPECT_EQ(second.WritePacket(reinterpret_cast<uint8_t*>(&format), sizeof(format), 1, huge.data(),
                               static_cast<uint32_t>(huge.size())),
            AudioRingWriter::WriteResult::kTooLarge);
  second.Close();
  ring.Close();
}

}  // namespace
}  // namespace vesk::capture

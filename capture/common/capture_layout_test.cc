#include "capture/common/capture_layout.h"

#include <vector>

#include <gtest/gtest.h>

namespace vesk::capture {
namespace {

TEST(CaptureLayoutTest, NamesFollowTheEntryText) {
  const std::string ci = CaptureInfoName("K1_HVS_LIVE/user/x/4");
  EXPECT_EQ(ci, "K1_HVS_LIVE/user/x/4_CI");
  EXPECT_EQ(FrameBufferName(ci, 3), "K1_HVS_LIVE/user/x/4_CI_3");
  EXPECT_EQ(AudioRingName(ci), "K1_HVS_LIVE/user/x/4_CI_AUDIO");
}

TEST(CaptureLayoutTest, SlotArithmetic) {
  struct Case {
    uint32_t width, height, unit;
    uint64_t mapping;
  } cases[] = {
      {1280, 720, 1105920, 8847360},   {1920, 1080, 2488320, 19906560},
      {3840, 2160, 9953280, 79626240}, {0, 720, 0, 0},
      {kMaxFrameSide + 1, 10, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlotUnitFor(c.width, c.height), c.unit) << c.width << "x" << c.height;
    EXPECT_EQ(FrameBufferBytes(c.unit), c.mapping);
  }
  EXPECT_EQ(SlotOffset(1, 1105920), 0u);
  EXPECT_EQ(SlotOffset(2, 1105920), 4423680u);
  EXPECT_EQ(NextWriteSlot(0), 1u);
  EXPECT_EQ(NextWriteSlot(1), 2u);
  EXPECT_EQ(NextWriteSlot(2), 1u);
}

TEST(CaptureLayoutTest, FrameFitsOnlyInsideTheMappingReallyOpen) {
  const uint32_t unit = SlotUnitFor(1280, 720);
  const uint64_t size = FrameBufferBytes(unit);
  EXPECT_TRUE(FrameFitsMapping(size, 2, unit, 1280, 720, 5120, 5120));
  EXPECT_TRUE(FrameFitsMapping(size, 1, unit, 1280, 720, 3840, 3840));
  EXPECT_FALSE(FrameFitsMapping(size, 3, unit, 1280, 720, 5120, 5120));
  EXPECT_FALSE(FrameFitsMapping(size, 0, unit, 1280, 720, 5120, 5120));
  // A grown slot_unit read against the old, smaller mapping.
  EXPECT_FALSE(FrameFitsMapping(size, 2, SlotUnitFor(1920, 1080), 1920, 1080, 7680, 7680));
  // A pitch that runs past the slot.
  EXPECT_FALSE(FrameFitsMapping(size, 2, unit, 1280, 720, 8192, 5120));
  EXPECT_FALSE(FrameFitsMapping(size, 2, unit, 1280, 720, 100, 5120));
}

TEST(CaptureLayoutTest, CreditNeverGoesBelowZero) {
  int32_t credit = 2;
  EXPECT_TRUE(TakeCredit(credit));
  EXPECT_TRUE(TakeCredit(credit));
  EXPECT_FALSE(TakeCredit(credit));
  EXPECT_EQ(credit, 0);
  credit = -7;
  EXPECT_FALSE(TakeCredit(credit));
  EXPECT_EQ(credit, -7);
}

TEST(CaptureLayoutTest, TornFrameDetection) {
  // Even: the frame the reader saw is safe until the writer starts on it
  // again with the second copy after.
  EXPECT_FALSE(FrameMayBeTorn(10, 10));
  EXPECT_FALSE(FrameMayBeTorn(10, 11));
  EXPECT_FALSE(FrameMayBeTorn(10, 12));
  EXPECT_TRUE(FrameMayBeTorn(10, 13));
  // Odd: a copy was under way; the next one may be the reader's slot.
  EXPECT_FALSE(FrameMayBeTorn(11, 12));
  EXPECT_TRUE(FrameMayBeTorn(11, 13));
  // Across the wrap of the counter.
  EXPECT_FALSE(FrameMayBeTorn(0xFFFFFFFEu, 0u));
  EXPECT_TRUE(FrameMayBeTorn(0xFFFFFFFEu, 1u));
}

TEST(CaptureLayoutTest, RingCopiesWrapAtTheEnd) {
  std::vector<uint8_t> data(kAudioRingDataSize, 0);
  uint8_t header[26];
  for (int i = 0; i < 26; ++i)
    header[i] = static_cast<uint8_t>(i + 1);
  // A 26-byte header that begins 10 bytes before the end of the data.
  uint32_t end = RingWrite(data.data(), kAudioRingDataSize - 10, header, sizeof(header));
  EXPECT_EQ(end, 16u);
  EXPECT_EQ(data[kAudioRingDataSize - 10], 1);
  EXPECT_EQ(data[kAudioRingDataSize - 1], 10);
  EXPECT_EQ(data[0], 11);
  EXPECT_EQ(data[15], 26);
  uint8_t back[26] = {};
  EXPECT_EQ(RingRead(data.data(), kAudioRingDataSize - 10, back, sizeof(back)), 16u);
  EXPECT_EQ(memcmp(back, header, sizeof(header)), 0);
  // Ending exactly at the end leaves the offset at 0.
  EXPECT_EQ(RingWrite(data.data(), kAudioRingDataSize - 26, header, sizeof(header)), 0u);
}

TEST(CaptureLayoutTest, EntryTextStaysInsideItsField) {
  GameRegistrySlot slots[2] = {};
  memset(slots[0].entry_text, 'A', sizeof(slots[0].entry_text));  // no terminator
  memcpy(slots[1].unused, "BBBB", 4);
  EXPECT_EQ(EntryTextOf(slots[0]), std::string(kEntryTextSize, 'A'));
  memcpy(slots[1].entry_text, "K1_HVS_LIVE/u/x/4", 18);
  EXPECT_EQ(EntryTextOf(slots[1]), "K1_HVS_LIVE/u/x/4");
}

TEST(CaptureLayoutTest, StatusStoreKeepsItsDetail) {
  CaptureInfo info = {};
  StoreStatus(info, 13004, 880);
  EXPECT_EQ(info.status, 13004u);
  EXPECT_EQ(info.detail, 880u);
}

}  // namespace
}  // namespace vesk::capture

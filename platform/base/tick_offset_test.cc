#include <time.h>

#include "gtest/gtest.h"
#include "platform/base/tick.h"

namespace vesk::platform {
namespace {

// Runs with VESK_TICK_OFFSET_MS set close to 2^32, so the 32-bit count wraps
// a few seconds into the test; both counts carry the offset.
TEST(TickOffsetTest, OffsetIsAddedToBothCounts) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t monotonic = uint64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  const uint64_t tick64 = GetTickCount64();
  const uint64_t offset = tick64 - monotonic;
  EXPECT_GE(offset, 4294967000ull);
  EXPECT_LE(offset, 4294967000ull + 1000);
  EXPECT_EQ(GetTickCount(), static_cast<uint32_t>(GetTickCount64()));
  // Unsigned differences stay right across the wrap.
  const uint32_t first = GetTickCount();
  SleepMs(5);
  EXPECT_GE(static_cast<uint32_t>(GetTickCount() - first), 5u);
}

}  // namespace
}  // namespace vesk::platform

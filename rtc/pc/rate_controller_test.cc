#include "rtc/pc/rate_controller.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

RateController::Bounds Defaults() {
  RateController::Bounds b;
  b.min_bps = 512000;
  b.start_bps = 1024000;
  b.max_bps = 4608000;
  return b;
}

TEST(RateControllerTest, FeedbackMovesTargetWithinLimits) {
  struct Step {
    double loss;
    double rtt_ms;
    int64_t remb;
    int64_t dt_ms;
    int min_expected;
    int max_expected;
  };
  struct Case {
    const char* name;
    BitrateSettings client;
    int remote_max_kbps;
    std::vector<Step> steps;
  } cases[] = {
      {"no loss grows 8% a second",
       {},
       0,
       {{0.0, 20, 0, 1000, 1106000, 1107000}, {0.0, 20, 0, 1000, 1195000, 1197000}}},
      {"moderate loss holds", {}, 0, {{0.05, 20, 0, 1000, 1024000, 1024000}}},
      {"heavy loss backs off", {}, 0, {{0.5, 20, 0, 1000, 768000, 768000}}},
      {"back-off never goes under the minimum", {}, 0, {{1.0, 20, 0, 1000, 512000, 512000}}},
      {"only one back-off per round trip",
       {},
       0,
       {{0.5, 800, 0, 1000, 768000, 768000}, {0.5, 800, 0, 300, 768000, 768000}}},
      {"growth stops at b=AS",
       {},
       1100,
       {{0.0, 20, 0, 1000, 1100000, 1100000}, {0.0, 20, 0, 1000, 1100000, 1100000}}},
      {"REMB caps the target", {}, 0, {{0.0, 20, 700000, 1000, 700000, 700000}}},
      {"client limits replace the defaults",
       {4608000, 5632000, 10240000},
       0,
       {{0.0, 20, 0, 1000, 6083000, 6084000}, {1.0, 20, 0, 1000, 4608000, 4608000}}},
      {"a long round trip stops growth", {}, 0, {{0.0, 1500, 0, 1000, 1024000, 1024000}}},
      {"loss out of range is clamped", {}, 0, {{7.0, 20, 0, 1000, 512000, 512000}}},
  };
  for (const auto& c : cases) {
    RateController rc(Defaults());
    ASSERT_TRUE(rc.SetClientBitrate(c.client)) << c.name;
    rc.SetRemoteMaxKbps(c.remote_max_kbps);
    int64_t now = 10000;
    for (const Step& s : c.steps) {
      now += s.dt_ms;
      int target = rc.OnFeedback(s.loss, s.rtt_ms, s.remb, now);
      EXPECT_GE(target, s.min_expected) << c.name;
      EXPECT_LE(target, s.max_expected) << c.name;
      EXPECT_GE(target, rc.min_bps()) << c.name;
      EXPECT_LE(target, rc.max_bps()) << c.name;
    }
  }
}

TEST(RateControllerTest, ClientLimitsReplaceAndValidate) {
  RateController rc(Defaults());
  BitrateSettings relay;
  relay.min_bitrate_bps = 512000;
  relay.start_bitrate_bps = 1024000;
  relay.max_bitrate_bps = 1536000;
  ASSERT_TRUE(rc.SetClientBitrate(relay));
  EXPECT_EQ(rc.max_bps(), 1536000);
  EXPECT_EQ(rc.target_bps(), 1024000);
  // An empty mask brings back the defaults; the target is kept, clamped.
  ASSERT_TRUE(rc.SetClientBitrate({}));
  EXPECT_EQ(rc.max_bps(), 4608000);
  EXPECT_EQ(rc.target_bps(), 1024000);
  // b=AS below the minimum wins: the minimum follows the maximum down.
  rc.SetRemoteMaxKbps(300);
  EXPECT_EQ(rc.max_bps(), 300000);
  EXPECT_EQ(rc.min_bps(), 300000);
  EXPECT_EQ(rc.target_bps(), 300000);

  BitrateSettings bad;
  bad.min_bitrate_bps = 3;
  bad.max_bitrate_bps = 2;
  EXPECT_FALSE(rc.SetClientBitrate(bad));
  bad = {};
  bad.start_bitrate_bps = -1;
  EXPECT_FALSE(rc.SetClientBitrate(bad));
}

}  // namespace
}  // namespace rtc

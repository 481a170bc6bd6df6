#include "rtc/pc/rate_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rtc/base/field_trial.h"

namespace rtc {
namespace {

RateController::Bounds Defaults() {
  RateController::Bounds b;
  b.min_bps = 512000;
  b.start_bps = 1024000;
  b.max_bps = 4608000;
  return b;
}

TEST(RateControllerTest, DefaultBoundsComeFromTheFieldTrial) {
  struct Case {
    const char* trials;
    int min, start, max;
  } cases[] = {
      {"WebRTC-PcFactoryDefaultBitrates/min:512000,start:1024000,max:4608000/", 512000, 1024000,
       4608000},
      {"", 30000, 300000, 2000000},
      {"WebRTC-PcFactoryDefaultBitrates/start:900000/", 30000, 900000, 2000000},
      {"WebRTC-PcFactoryDefaultBitrates/min:5000000/", 30000, 300000, 2000000},  // min > max
      {"WebRTC-PcFactoryDefaultBitrates/min:x,start:-4,max:3000000/", 30000, 300000, 3000000},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(field_trial::InitFieldTrialsFromString(c.trials));
    const RateBounds b = RateBoundsFromFieldTrials();
    EXPECT_EQ(b.min_bps, c.min) << c.trials;
    EXPECT_EQ(b.start_bps, c.start) << c.trials;
    EXPECT_EQ(b.max_bps, c.max) << c.trials;
  }
  field_trial::InitFieldTrialsFromString(nullptr);
}

// A sender whose encoder makes min(target, demand) bits a second, in 1200-byte
// packets every 10 ms, over a link of `capacity_bps` with a queue (no loss),
// and transport-wide feedback every 100 ms.
struct Link {
  explicit Link(int64_t capacity, int64_t demand = 1000000000)
      : capacity_bps(capacity), demand_bps(demand) {}
  // Runs `seconds`; returns the largest queueing delay seen (ms).
  double Run(RateController* rc, double seconds) {
    double worst_ms = 0;
    std::vector<PacketResult> feedback;
    const int64_t end = now_us + static_cast<int64_t>(seconds * 1e6);
    for (; now_us < end; now_us += 10000) {
      const int64_t rate = std::min<int64_t>(rc->target_bps(), demand_bps);
      budget_bytes += rate / 8 / 100;
      for (; budget_bytes >= 1200; budget_bytes -= 1200) {
        const int64_t start = std::max(now_us, link_free_us);
        link_free_us = start + int64_t{1200 * 8} * 1000000 / capacity_bps;
        worst_ms = std::max(worst_ms, (link_free_us - now_us) / 1000.0);
        feedback.push_back({now_us, link_free_us + 20000, 1200});
      }
      if (now_us % 100000 == 0) {
        rc->OnTransportFeedback(feedback, now_us / 1000);
        feedback.clear();
      }
      if (now_us % 1000000 == 0)
        rc->OnFeedback(0, 40, 0, now_us / 1000, rate);
    }
    return worst_ms;
  }
  int64_t capacity_bps;
  int64_t demand_bps;
  int64_t now_us = 1000000;
  int64_t link_free_us = 0;
  int64_t budget_bytes = 0;
};

TEST(RateControllerTest, FastStartReachesTheLimitOnAFastLink) {
  RateController rc(Defaults());
  Link link(20000000);
  link.Run(&rc, 3);
  EXPECT_EQ(rc.target_bps(), 4608000);
  EXPECT_FALSE(rc.in_fast_start());
}

TEST(RateControllerTest, DelayGrowthBacksOffBelowTheCapacity) {
  RateController rc(Defaults());
  Link link(2500000);
  link.Run(&rc, 10);
  // Settled near the capacity, with the queue kept short.
  const double worst_ms = link.Run(&rc, 20);
  EXPECT_FALSE(rc.in_fast_start());
  EXPECT_LE(rc.target_bps(), 2800000);
  EXPECT_GE(rc.target_bps(), 1800000);
  EXPECT_LT(worst_ms, 150);
}

TEST(RateControllerTest, AnEncoderThatSendsLessDoesNotGrowTheEstimate) {
  RateController rc(Defaults());
  Link link(20000000, 200000);  // the content needs 200 kbit/s
  link.Run(&rc, 10);
  // Neither raised beyond what was shown to get through nor lowered for it.
  EXPECT_EQ(rc.target_bps(), 1024000);
  EXPECT_NEAR(static_cast<double>(rc.acked_bps()), 200000, 30000);
}

TEST(RateControllerTest, ReceiverReportsLossAndRemb) {
  struct Step {
    double loss;
    double rtt_ms;
    int64_t remb;
    int64_t sent;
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
      // Receiver reports alone pace the estimate, capped by what is sent.
      {"no loss: fast start doubles a second",
       {},
       0,
       {{0.0, 20, 0, 2000000, 1000, 2049000, 2050000},
        {0.0, 20, 0, 4000000, 1000, 4098000, 4100000}}},
      {"no loss: growth capped by what the encoder sends",
       {},
       0,
       {{0.0, 20, 0, 1000000, 1000, 1510000, 1510000}}},
      {"moderate loss holds", {}, 0, {{0.05, 20, 0, 5000000, 1000, 1024000, 1024000}}},
      {"heavy loss backs off", {}, 0, {{0.5, 20, 0, 5000000, 1000, 768000, 768000}}},
      {"back-off never goes under the minimum",
       {},
       0,
       {{1.0, 20, 0, 5000000, 1000, 512000, 512000}}},
      {"only one back-off per round trip",
       {},
       0,
       {{0.5, 800, 0, 5000000, 1000, 768000, 768000}, {0.5, 800, 0, 5000000, 300, 768000, 768000}}},
      {"heavy loss ends the fast start: growth is 8 % a second after it",
       {},
       0,
       {{0.5, 20, 0, 5000000, 1000, 768000, 768000}, {0.0, 20, 0, 5000000, 1000, 830000, 831000}}},
      {"after loss growth is 8 % a second",
       {},
       0,
       {{0.05, 20, 0, 5000000, 1000, 1024000, 1024000},
        {0.0, 20, 0, 5000000, 1000, 1106000, 1107000}}},
      {"growth stops at b=AS", {}, 1100, {{0.0, 20, 0, 5000000, 1000, 1100000, 1100000}}},
      {"REMB under what is sent lowers the target",
       {},
       0,
       {{0.0, 20, 700000, 1000000, 1000, 700000, 700000}}},
      {"REMB that follows what is received is no cap",
       {},
       0,
       {{0.0, 20, 1000000, 1000000, 1000, 1510000, 1510000},
        {0.0, 20, 1500000, 1500000, 1000, 2260000, 2270000}}},
      {"client limits replace the defaults",
       {4608000, 5632000, 10240000},
       0,
       {{0.0, 20, 0, 20000000, 1000, 10240000, 10240000},
        {1.0, 20, 0, 20000000, 1000, 5120000, 5120000}}},
      {"a long round trip stops growth", {}, 0, {{0.0, 1500, 0, 5000000, 1000, 1024000, 1024000}}},
      {"loss out of range is clamped", {}, 0, {{7.0, 20, 0, 5000000, 1000, 512000, 512000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateController rc(Defaults());
    ASSERT_TRUE(rc.SetClientBitrate(c.client));
    rc.SetRemoteMaxKbps(c.remote_max_kbps);
    int64_t now = 10000;
    rc.OnFeedback(0, -1, 0, now, 0);  // the first report starts the clock
    for (const Step& s : c.steps) {
      now += s.dt_ms;
      const int target = rc.OnFeedback(s.loss, s.rtt_ms, s.remb, now, s.sent);
      EXPECT_GE(target, s.min_expected);
      EXPECT_LE(target, s.max_expected);
      EXPECT_GE(target, rc.min_bps());
      EXPECT_LE(target, rc.max_bps());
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

  // Contradicting limits are refused and leave the last ones in force.
  rc.SetRemoteMaxKbps(0);
  ASSERT_TRUE(rc.SetClientBitrate(relay));
  struct Bad {
    std::optional<int> min, start, max;
  } bad_cases[] = {
      {3, std::nullopt, 2},  // min above max
      {std::nullopt, -1, std::nullopt},
      {600000, 500000, std::nullopt},    // start below min
      {std::nullopt, 3000000, 2000000},  // start above max
  };
  for (const Bad& b : bad_cases) {
    BitrateSettings bad;
    bad.min_bitrate_bps = b.min;
    bad.start_bitrate_bps = b.start;
    bad.max_bitrate_bps = b.max;
    EXPECT_FALSE(rc.SetClientBitrate(bad))
        << b.min.value_or(-9) << " " << b.start.value_or(-9) << " " << b.max.value_or(-9);
    EXPECT_EQ(rc.min_bps(), 512000);
    EXPECT_EQ(rc.max_bps(), 1536000);
    EXPECT_EQ(rc.target_bps(), 1024000);
  }
}

}  // namespace
}  // namespace rtc

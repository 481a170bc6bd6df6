// A game streamed to headless Chromium while random packets are
// dropped on loopback. The test moves into a network namespace of its own
// (nothing else sees the loss) and drops with nftables there. Lost video
// packets come back as retransmissions on the viewer's NACKs, so the picture
// keeps moving.

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>

#include "agent/conductor/browser_session_test_support.h"
#include "agent/conductor/packet_loss_test_support.h"
#include "common/src/config_values.h"
#include "rtc/base/field_trial.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"

namespace vesk {
namespace {

using rtc::test::PumpUntil;

TEST(StreamingLossTest, RetransmissionsKeepThePictureMoving) {
  if (viewer::ChromiumRunner::FindBrowser().empty())
    GTEST_SKIP() << "no Chromium";
  if (unshare(CLONE_NEWNET) != 0 || !test::RunQuietly("ip link set lo up") ||
      !test::SetUdpLoss(1) || !test::SetUdpLoss(0))
    GTEST_SKIP() << "no network namespace of our own, or no nftables";
  ASSERT_TRUE(std::getenv("VESK_SOURCE_DIR"));
  rtc::Thread::WrapCurrent();
  // The agent's field trials: its bitrates and playout delay.
  ASSERT_TRUE(
      rtc::field_trial::InitFieldTrialsFromString(BuildFieldTrialString(AgentSettings()).c_str()));

  // 5 % of the packets both ways: without retransmission the picture stays
  // frozen for most of the time (a frame now and then after a key frame).
  constexpr int kLossPercent = 5;
  // At least 6 s, and until the viewer has asked for a few packets again (a
  // slow machine sends few packets a second): at most 20 s.
  constexpr int kMinSeconds = 6, kMaxSeconds = 20, kNacks = 3;
  test::MainLogCapture log;
  test::BrowserSession session("loss", 640, 360);
  ASSERT_TRUE(session.Start());
  Json::Value report;
  ASSERT_TRUE(PumpUntil([&] {
    report = session.Report();
    return report["framesDecoded"].asInt() >= 10;
  })) << session.relay.LatestReport()
      << log.Text();
  EXPECT_NE(session.conductor->answer_sdp().find("rtp-hdrext/playout-delay"), std::string::npos);
  EXPECT_NE(session.conductor->answer_sdp().find(" rtx/90000"), std::string::npos);

  ASSERT_TRUE(test::SetUdpLoss(kLossPercent));
  const Json::Value before = session.Report();
  // Seconds in which the viewer decoded at least one new frame: a busy
  // machine may slow the encoder down, but a frozen picture shows none.
  int moving_seconds = 0;
  int seconds = 0;
  int decoded = before["framesDecoded"].asInt();
  for (; seconds < kMaxSeconds; ++seconds) {
    if (seconds >= kMinSeconds &&
        report["nackCount"].asInt() - before["nackCount"].asInt() >= kNacks)
      break;
    PumpUntil([] { return false; }, std::chrono::seconds(1));
    report = session.Report();
    if (report["framesDecoded"].asInt() > decoded)
      ++moving_seconds;
    decoded = report["framesDecoded"].asInt();
  }
  test::SetUdpLoss(0);
  const double frozen =
      report["totalFreezesDuration"].asDouble() - before["totalFreezesDuration"].asDouble();
  const int retransmitted = report["retransmittedPacketsReceived"].asInt() -
                            before["retransmittedPacketsReceived"].asInt();
  std::printf("%d %% loss: %.1f fps decoded, %d freezes (%.2f s), %d retransmitted\n", kLossPercent,
              (decoded - before["framesDecoded"].asInt()) / static_cast<double>(seconds),
              report["freezeCount"].asInt() - before["freezeCount"].asInt(), frozen, retransmitted);
  EXPECT_GT(retransmitted, 0) << session.relay.LatestReport();
  EXPECT_GE(moving_seconds, seconds - 1) << session.relay.LatestReport();
  EXPECT_LT(frozen, seconds / 4.0) << session.relay.LatestReport();
  rtc::field_trial::InitFieldTrialsFromString(nullptr);
}

}  // namespace
}  // namespace vesk

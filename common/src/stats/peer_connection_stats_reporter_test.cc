#include "common/src/stats/peer_connection_stats_reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/src/agent_enums.h"
#include "common/src/logger.h"
#include "common/src/viewer_requests.h"

namespace vesk {
namespace {

class FakeHost : public StatsHost {
 public:
  int32_t view_type() const override { return view_type_; }
  StatsSnapshot& stats_snapshot() override { return snapshot; }
  void set_direct_connection(bool direct) override { this->direct = direct; }
  void SetBitrateLocked(const rtc::BitrateSettings& settings) override {
    bitrates.push_back(settings);
  }
  void SendStatsLog() override { ++stats_logs; }

  int32_t view_type_ = VESK_VIEW_TYPE_MOBILE;
  StatsSnapshot snapshot;
  std::optional<bool> direct;
  std::vector<rtc::BitrateSettings> bitrates;
  int stats_logs = 0;
};

// A report as the peer connection gives it, with each part optional.
struct ReportParts {
  bool outbound = true;
  bool media_source = true;
  bool track = true;
  bool remote_inbound = true;
  const char* candidate_type = "host";  // null: no candidate objects
  double total_encode_time = 2.0;
  uint64_t frames_encoded = 100;
  double total_packet_send_delay = 0.5;
  uint64_t packets_sent = 1000;
};

std::shared_ptr<const rtc::RTCStatsReport> MakeReport(const ReportParts& p) {
  auto report = std::make_shared<rtc::RTCStatsReport>(1000);
  if (p.outbound) {
    rtc::RTCStats out("RTCOutboundRTPVideoStream_1", "outbound-rtp", 1000);
    out.members()["kind"] = "video";
    out.members()["totalEncodeTime"] = p.total_encode_time;
    out.members()["framesEncoded"] = static_cast<Json::UInt64>(p.frames_encoded);
    out.members()["totalPacketSendDelay"] = p.total_packet_send_delay;
    out.members()["packetsSent"] = static_cast<Json::UInt64>(p.packets_sent);
    out.members()["qualityLimitationReason"] = "bandwidth";
    out.members()["qualityLimitationResolutionChanges"] = 3;
    out.members()["encoderImplementation"] = "OpenH264";
    report->Add(std::move(out));
    // Audio of the same type is not read.
    rtc::RTCStats audio("RTCOutboundRTPAudioStream_2", "outbound-rtp", 1000);
    audio.members()["kind"] = "audio";
    audio.members()["packetsSent"] = 7;
    report->Add(std::move(audio));
  }
  if (p.media_source) {
    rtc::RTCStats source("RTCVideoSource_1", "media-source", 1000);
    source.members()["kind"] = "video";
    source.members()["framesPerSecond"] = 29.7;
    report->Add(std::move(source));
  }
  if (p.track) {
    rtc::RTCStats track("RTCMediaStreamTrack_sender_1", "track", 1000);
    track.members()["kind"] = "video";
    track.members()["frameWidth"] = 1280;
    track.members()["frameHeight"] = 720;
    report->Add(std::move(track));
  }
  if (p.remote_inbound) {
    rtc::RTCStats in("RTCRemoteInboundRtpVideoStream_1", "remote-inbound-rtp", 1000);
    in.members()["kind"] = "video";
    in.members()["roundTripTime"] = 0.025;
    report->Add(std::move(in));
  }
  if (p.candidate_type) {
    rtc::RTCStats pair("RTCIceCandidatePair_L1_R1", "candidate-pair", 1000);
    pair.members()["state"] = "succeeded";
    pair.members()["remoteCandidateId"] = "RTCIceCandidate_R1";
    report->Add(std::move(pair));
    rtc::RTCStats other("RTCIceCandidate_R0", "remote-candidate", 1000);
    other.members()["candidateType"] = "relay";  // not the selected one
    report->Add(std::move(other));
    rtc::RTCStats remote("RTCIceCandidate_R1", "remote-candidate", 1000);
    remote.members()["candidateType"] = p.candidate_type;
    report->Add(std::move(remote));
  }
  return report;
}

class StatsReporterTest : public ::testing::Test {
 protected:
  void SetUp() override { GetViewerRequests().resolution_level = 1; }
  void TearDown() override { GetViewerRequests().resolution_level = 1; }
  FakeHost host_;
  PeerConnectionStatsReporter reporter_{&host_};
};

void ExpectLimits(const rtc::BitrateSettings& s,
                  std::optional<int> min,
                  std::optional<int> start,
                  std::optional<int> max) {
  EXPECT_EQ(s.min_bitrate_bps, min);
  EXPECT_EQ(s.start_bitrate_bps, start);
  EXPECT_EQ(s.max_bitrate_bps, max);
}

TEST_F(StatsReporterTest, FullReportFillsTheSnapshotAndSendsTheQualityReport) {
  reporter_.Report(MakeReport(ReportParts()));
  EXPECT_EQ(host_.stats_logs, 1);
  const StatsSnapshot& s = host_.snapshot;
  EXPECT_FLOAT_EQ(s.encode_time_ms, 20.0f);
  EXPECT_EQ(s.packet_send_delay_ms, 0);  // 0.5 ms per packet, truncated
  EXPECT_FLOAT_EQ(s.round_trip_time_ms, 25.0f);
  EXPECT_EQ(s.frame_rate, 29);
  EXPECT_EQ(s.frame_width, 1280);
  EXPECT_EQ(s.frame_height, 720);
  EXPECT_EQ(s.resolution_changes, 3);
  EXPECT_EQ(s.quality_limitation_reason, "bandwidth");
  EXPECT_EQ(s.report_count, 0u) << "counted by the signaling client";
}

TEST_F(StatsReporterTest, AMissingFigureStoresNothing) {
  ReportParts parts[4];
  parts[0].remote_inbound = false;  // no receiver report yet
  parts[1].outbound = false;
  parts[2].media_source = false;
  parts[3].track = false;
  for (const ReportParts& p : parts) {
    reporter_.Report(MakeReport(p));
    EXPECT_EQ(host_.stats_logs, 0);
    EXPECT_EQ(host_.snapshot.frame_width, 0);
    EXPECT_FLOAT_EQ(host_.snapshot.encode_time_ms, 0.0f);
  }
}

TEST_F(StatsReporterTest, ZeroCountsGiveZeroNotANonFiniteValue) {
  ReportParts p;
  p.total_encode_time = 0;
  p.frames_encoded = 0;
  p.total_packet_send_delay = 3.0;
  p.packets_sent = 0;
  host_.snapshot.encode_time_ms = 5;
  host_.snapshot.packet_send_delay_ms = 5;
  reporter_.Report(MakeReport(p));
  EXPECT_EQ(host_.stats_logs, 1);
  EXPECT_FLOAT_EQ(host_.snapshot.encode_time_ms, 0.0f);
  EXPECT_EQ(host_.snapshot.packet_send_delay_ms, 0);
  // A delay beyond the 32-bit range saturates instead of wrapping.
  p.total_packet_send_delay = 1e12;
  p.packets_sent = 1;
  reporter_.Report(MakeReport(p));
  EXPECT_EQ(host_.snapshot.packet_send_delay_ms, std::numeric_limits<int32_t>::max());
}

TEST_F(StatsReporterTest, ConnectionTypeSetsTheFlagAndTheLimitsOnce) {
  struct Case {
    const char* candidate_type;
    int32_t view_type;
    int32_t resolution_level;
    bool direct;
    int32_t mode;
    std::optional<int> min, start, max;  // expected limits of the first report
  } cases[] = {
      {"relay", VESK_VIEW_TYPE_MOBILE, 1, false, 4, 512000, 1024000, 1536000},
      {"relay", VESK_VIEW_TYPE_WEB, 3, false, 4, 4608000, 5632000, 10240000},
      {"host", VESK_VIEW_TYPE_MOBILE, 1, true, 1, 512000, 1024000, 4608000},
      {"srflx", VESK_VIEW_TYPE_WEB, 1, true, 1, 4608000, 5632000, 10240000},
      {"prflx", VESK_VIEW_TYPE_MOBILE, 2, true, 1, std::nullopt, std::nullopt, std::nullopt},
      {"host", VESK_VIEW_TYPE_WEB, 3, true, 1, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.candidate_type) + " view " + std::to_string(c.view_type) +
                 " level " + std::to_string(c.resolution_level));
    FakeHost host;
    host.view_type_ = c.view_type;
    GetViewerRequests().resolution_level = c.resolution_level;
    PeerConnectionStatsReporter reporter(&host);
    ReportParts parts;
    parts.candidate_type = c.candidate_type;
    reporter.Report(MakeReport(parts));
    EXPECT_EQ(host.direct, c.direct);
    EXPECT_EQ(reporter.connection_mode(), c.mode);
    ASSERT_EQ(host.bitrates.size(), 1u);
    ExpectLimits(host.bitrates[0], c.min, c.start, c.max);
    // The next report of the same connection leaves the limits as they are.
    reporter.Report(MakeReport(parts));
    EXPECT_EQ(host.bitrates.size(), 1u);
    EXPECT_EQ(host.stats_logs, 2);
  }
}

TEST_F(StatsReporterTest, ModeChangesSetNewLimits) {
  ReportParts parts;
  parts.candidate_type = "relay";
  reporter_.Report(MakeReport(parts));
  GetViewerRequests().resolution_level = 2;
  parts.candidate_type = "host";
  reporter_.Report(MakeReport(parts));  // direct at level 2 lifts the relay cap
  parts.candidate_type = "relay";
  reporter_.Report(MakeReport(parts));
  ASSERT_EQ(host_.bitrates.size(), 3u);
  ExpectLimits(host_.bitrates[0], 512000, 1024000, 1536000);
  ExpectLimits(host_.bitrates[1], std::nullopt, std::nullopt, std::nullopt);
  ExpectLimits(host_.bitrates[2], 512000, 1024000, 1536000);
  EXPECT_EQ(host_.direct, false);
}

TEST_F(StatsReporterTest, NoSelectedCandidateLeavesTheConnectionUnknown) {
  ReportParts parts;
  parts.candidate_type = nullptr;
  reporter_.Report(MakeReport(parts));
  EXPECT_FALSE(host_.direct.has_value());
  EXPECT_TRUE(host_.bitrates.empty());
  EXPECT_EQ(reporter_.connection_mode(), PeerConnectionStatsReporter::kModeUnknown);
  EXPECT_EQ(host_.stats_logs, 1);
  // A pair that has not succeeded selects nothing.
  auto report = std::make_shared<rtc::RTCStatsReport>(0);
  rtc::RTCStats pair("RTCIceCandidatePair_a", "candidate-pair", 0);
  pair.members()["state"] = "in-progress";
  pair.members()["remoteCandidateId"] = "RTCIceCandidate_b";
  report->Add(std::move(pair));
  rtc::RTCStats remote("RTCIceCandidate_b", "remote-candidate", 0);
  remote.members()["candidateType"] = "relay";
  report->Add(std::move(remote));
  reporter_.Report(report);
  EXPECT_TRUE(host_.bitrates.empty());
}

TEST_F(StatsReporterTest, LastObjectOfAKindWins) {
  auto report = std::const_pointer_cast<rtc::RTCStatsReport>(MakeReport(ReportParts()));
  rtc::RTCStats later("RTCVideoSource_2", "media-source", 1000);
  later.members()["kind"] = "video";
  later.members()["framesPerSecond"] = "59.9";  // a text is read the same way
  report->Add(std::move(later));
  reporter_.Report(report);
  EXPECT_EQ(host_.snapshot.frame_rate, 59);
}

TEST_F(StatsReporterTest, AnObjectThatDoesNotParseEndsThePass) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("stats_reporter_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  LoggerConfig config;
  config.directory = dir.string() + "/";
  config.encrypt = false;
  config.mac_text = [] { return std::string("00:11:22:33:44:55"); };
  config.now_ms = [] { return int64_t{0}; };
  MainLog().SetConfig(config);
  ASSERT_TRUE(MainLog().Open(false));

  auto report = std::const_pointer_cast<rtc::RTCStatsReport>(MakeReport(ReportParts()));
  // An infinite value is written as 1e+9999, which the JSON reader refuses.
  rtc::RTCStats bad("RTCCodec_1", "codec", 1000);
  bad.members()["clockRate"] = std::numeric_limits<double>::infinity();
  report->Add(std::move(bad));
  reporter_.Report(report);
  EXPECT_EQ(host_.stats_logs, 0);
  EXPECT_TRUE(host_.bitrates.empty()) << "the candidates come after the bad object";

  MainLog().Reopen();
  std::ifstream in(MainLog().file_path());
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("Error: OnStatsDelivered parsing error\n"), std::string::npos);
  MainLog().Close();
  std::filesystem::remove_all(dir);
}

TEST(StatsCallbackTest, EveryReporterInOrder) {
  std::vector<int> calls;
  class Reporter : public IStatsReporter {
   public:
    Reporter(std::vector<int>* calls, int n) : calls_(calls), n_(n) {}
    void Report(const std::shared_ptr<const rtc::RTCStatsReport>&) override {
      calls_->push_back(n_);
    }

   private:
    std::vector<int>* calls_;
    int n_;
  };
  StatsCallback callback;
  callback.AddReporter(std::make_unique<Reporter>(&calls, 1));
  callback.AddReporter(nullptr);
  callback.AddReporter(std::make_unique<Reporter>(&calls, 2));
  EXPECT_EQ(callback.reporter_count(), 2u);
  callback.OnStatsDelivered(std::make_shared<rtc::RTCStatsReport>(0));
  callback.OnStatsDelivered(nullptr);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vesk

#pragma once

// Picks the video stream's figures out of each statistics report into the
// Conductor's snapshot and has the signaling client report them, and sets
// the bitrate limits once the connection is found relayed or direct.

#include <cstdint>
#include <optional>
#include <string>

#include "common/src/stats/stats_host.h"
#include "common/src/stats/stats_reporter.h"

namespace vesk {

class PeerConnectionStatsReporter : public IStatsReporter {
 public:
  enum ConnectionMode : int32_t { kModeUnknown = 0, kModeDirect = 1, kModeRelayed = 4 };

  // `host` is not owned and outlives the reporter.
  explicit PeerConnectionStatsReporter(StatsHost* host);

  void Report(const std::shared_ptr<const rtc::RTCStatsReport>& report) override;

  int32_t connection_mode() const { return mode_; }

 private:
  void ApplyConnectionType(const std::string& candidate_type);

  StatsHost* host_;
  int32_t mode_ = kModeUnknown;
};

// The limits (bits per second) for a relayed or a direct connection of a
// viewer of `view_type`.
rtc::BitrateSettings RelayedBitrateLimits(int32_t view_type);
rtc::BitrateSettings DirectBitrateLimits(int32_t view_type);

}  // namespace vesk

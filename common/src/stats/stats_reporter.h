#pragma once

// A Conductor's statistics: every report the peer connection delivers goes,
// through the Conductor's StatsCallback, to each of its reporters in turn.

#include <memory>
#include <vector>

#include "rtc/pc/rtc_stats.h"

namespace vesk {

class IStatsReporter {
 public:
  virtual ~IStatsReporter() = default;
  virtual void Report(const std::shared_ptr<const rtc::RTCStatsReport>& report) = 0;
};

// Owns the reporters; delivered on the peer connection's signaling thread
// (the UI thread), where the reporters live too.
class StatsCallback : public rtc::RTCStatsCollectorCallback {
 public:
  void AddReporter(std::unique_ptr<IStatsReporter> reporter);
  // Hands the report to every reporter in the order they were added.
  void OnStatsDelivered(const std::shared_ptr<const rtc::RTCStatsReport>& report) override;
  size_t reporter_count() const { return reporters_.size(); }

 private:
  std::vector<std::unique_ptr<IStatsReporter>> reporters_;
};

}  // namespace vesk

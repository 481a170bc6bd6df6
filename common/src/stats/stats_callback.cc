#include "common/src/stats/stats_reporter.h"

namespace vesk {

void StatsCallback::AddReporter(std::unique_ptr<IStatsReporter> reporter) {
  if (reporter)
    reporters_.push_back(std::move(reporter));
}

void StatsCallback::OnStatsDelivered(const std::shared_ptr<const rtc::RTCStatsReport>& report) {
  if (!report)
    return;
  for (const auto& reporter : reporters_)
    reporter->Report(report);
}

}  // namespace vesk

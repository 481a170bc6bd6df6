#include "rtc/pc/rate_controller.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "rtc/base/field_trial.h"

namespace rtc {
namespace {

constexpr int64_t kGroupUs = 5000;   // packets sent within 5 ms form one group
constexpr size_t kTrendWindow = 20;  // groups in the delay trend
constexpr double kTrendGain = 4.0;
constexpr double kSmoothing = 0.9;
constexpr int64_t kOveruseTimeUs = 10000;
constexpr double kBackoff = 0.85;
constexpr int64_t kAckedWindowUs = 1000000;
constexpr int64_t kTransportFeedbackTimeoutMs = 2000;

}  // namespace

RateBounds RateBoundsFromFieldTrials() {
  const RateBounds fallback;
  const std::string group = field_trial::FindFullName("WebRTC-PcFactoryDefaultBitrates");
  if (group.empty())
    return fallback;
  RateBounds b = fallback;
  auto take = [&](const char* key, int* out) {
    if (auto v = field_trial::GroupParameter(group, key); v && *v > 0)
      *out = *v;
  };
  take("min", &b.min_bps);
  take("start", &b.start_bps);
  take("max", &b.max_bps);
  if (b.min_bps > b.max_bps)
    return fallback;
  b.start_bps = std::clamp(b.start_bps, b.min_bps, b.max_bps);
  return b;
}

RateController::RateController(Bounds defaults) : defaults_(defaults) {
  target_bps_ = Clamp(defaults_.start_bps);
  delay_based_bps_ = loss_based_bps_ = target_bps_;
}

int RateController::min_bps() const {
  int min = client_.min_bitrate_bps.value_or(defaults_.min_bps);
  return std::min(min, max_bps());
}

int RateController::max_bps() const {
  int max = client_.max_bitrate_bps.value_or(defaults_.max_bps);
  if (remote_max_kbps_ > 0)
    max = static_cast<int>(std::min<int64_t>(max, static_cast<int64_t>(remote_max_kbps_) * 1000));
  return std::max(max, 1);
}

int RateController::Clamp(double bps) const {
  if (!std::isfinite(bps))
    bps = max_bps();
  return static_cast<int>(
      std::clamp(bps, static_cast<double>(min_bps()), static_cast<double>(max_bps())));
}

void RateController::EndFastStart() {
  fast_start_ = false;
}

double RateController::Growth(double elapsed_s) const {
  return std::pow(fast_start_ ? 2.0 : 1.08, elapsed_s);
}

bool RateController::SetClientBitrate(const BitrateSettings& s) {
  auto negative = [](const std::optional<int>& v) { return v && *v < 0; };
  if (negative(s.min_bitrate_bps) || negative(s.start_bitrate_bps) || negative(s.max_bitrate_bps))
    return false;
  if (s.min_bitrate_bps && s.max_bitrate_bps && *s.min_bitrate_bps > *s.max_bitrate_bps)
    return false;
  if (s.start_bitrate_bps && s.max_bitrate_bps && *s.start_bitrate_bps > *s.max_bitrate_bps)
    return false;
  if (s.start_bitrate_bps && s.min_bitrate_bps && *s.start_bitrate_bps < *s.min_bitrate_bps)
    return false;
  bool restart = s.start_bitrate_bps && s.start_bitrate_bps != client_.start_bitrate_bps;
  client_ = s;
  target_bps_ = Clamp(restart ? *s.start_bitrate_bps : target_bps_);
  if (restart)
    delay_based_bps_ = loss_based_bps_ = target_bps_;
  return true;
}

void RateController::SetRemoteMaxKbps(int kbps) {
  remote_max_kbps_ = kbps > 0 ? kbps : 0;
  target_bps_ = Clamp(target_bps_);
}

RateController::Usage RateController::OnGroup(int64_t send_us, int64_t arrival_us) {
  if (!have_previous_group_) {
    have_previous_group_ = true;
    previous_send_us_ = send_us;
    previous_arrival_us_ = arrival_us;
    first_arrival_us_ = arrival_us;
    return usage_;
  }
  const double send_delta_ms = (send_us - previous_send_us_) / 1000.0;
  const double arrival_delta_ms = (arrival_us - previous_arrival_us_) / 1000.0;
  previous_send_us_ = send_us;
  previous_arrival_us_ = arrival_us;
  if (arrival_delta_ms < 0 || send_delta_ms < 0)
    return usage_;  // reordered
  accumulated_delay_ms_ += arrival_delta_ms - send_delta_ms;
  smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * accumulated_delay_ms_;
  trend_.emplace_back((arrival_us - first_arrival_us_) / 1000.0, smoothed_delay_ms_);
  if (trend_.size() > kTrendWindow)
    trend_.pop_front();
  if (trend_.size() < kTrendWindow)
    return usage_;
  // Least-squares slope of the smoothed delay over arrival time.
  double mean_x = 0, mean_y = 0;
  for (const auto& [x, y] : trend_) {
    mean_x += x;
    mean_y += y;
  }
  mean_x /= trend_.size();
  mean_y /= trend_.size();
  double num = 0, den = 0;
  for (const auto& [x, y] : trend_) {
    num += (x - mean_x) * (y - mean_y);
    den += (x - mean_x) * (x - mean_x);
  }
  const double slope = den > 0 ? num / den : 0;
  const double trend = slope * kTrendWindow * kTrendGain;

  // The threshold follows the trend slowly, so that a link with steady
  // jitter is not taken for overuse.
  const double magnitude = std::fabs(trend);
  if (last_threshold_update_us_ < 0)
    last_threshold_update_us_ = arrival_us;
  if (magnitude <= threshold_ms_ + 15) {
    const double k = magnitude < threshold_ms_ ? 0.039 : 0.0087;
    const double dt_ms = std::min<double>((arrival_us - last_threshold_update_us_) / 1000.0, 100.0);
    threshold_ms_ = std::clamp(threshold_ms_ + k * (magnitude - threshold_ms_) * dt_ms, 6.0, 600.0);
  }
  last_threshold_update_us_ = arrival_us;

  if (trend > threshold_ms_) {
    if (overuse_since_us_ < 0)
      overuse_since_us_ = arrival_us;
    if (arrival_us - overuse_since_us_ >= kOveruseTimeUs && trend >= previous_trend_)
      usage_ = Usage::kOveruse;
  } else if (trend < -threshold_ms_) {
    overuse_since_us_ = -1;
    usage_ = Usage::kUnderuse;
  } else {
    overuse_since_us_ = -1;
    usage_ = Usage::kNormal;
  }
  previous_trend_ = trend;
  return usage_;
}

void RateController::UpdateDelayBased(Usage usage, int64_t now_ms) {
  const double elapsed_s = last_delay_update_ms_ < 0
                               ? 0.0
                               : std::clamp((now_ms - last_delay_update_ms_) / 1000.0, 0.0, 1.0);
  last_delay_update_ms_ = now_ms;
  const int64_t throughput = acked_bps_ > 0 ? acked_bps_ : sent_bps_;
  switch (usage) {
    case Usage::kOveruse: {
      const int64_t wait = static_cast<int64_t>(std::max(200.0, rtt_ms_));
      if (last_decrease_ms_ < 0 || now_ms - last_decrease_ms_ >= wait) {
        const double base =
            throughput > 0 ? std::min<double>(throughput, delay_based_bps_) : delay_based_bps_;
        delay_based_bps_ = kBackoff * base;
        last_decrease_ms_ = now_ms;
      }
      EndFastStart();
      break;
    }
    case Usage::kUnderuse:
      break;  // the queues drain: hold
    case Usage::kNormal: {
      double next = delay_based_bps_ * Growth(elapsed_s) + 1000 * elapsed_s;
      // Grow no further than what has been shown to get through allows.
      if (throughput > 0) {
        const double cap = 1.5 * throughput + 10000;
        if (next > cap)
          next = std::max(delay_based_bps_, cap);
      }
      delay_based_bps_ = next;
      break;
    }
  }
  delay_based_bps_ = Clamp(delay_based_bps_);
}

int RateController::OnTransportFeedback(const std::vector<PacketResult>& packets, int64_t now_ms) {
  Usage usage = usage_;
  bool any = false;
  for (const PacketResult& p : packets) {
    if (p.arrival_us < 0)
      continue;
    any = true;
    acked_.emplace_back(p.arrival_us, p.bytes);
    if (!have_group_) {
      have_group_ = true;
      group_first_send_us_ = group_last_send_us_ = p.send_us;
      group_last_arrival_us_ = p.arrival_us;
      continue;
    }
    if (p.send_us - group_first_send_us_ > kGroupUs) {
      if (OnGroup(group_last_send_us_, group_last_arrival_us_) == Usage::kOveruse)
        usage = Usage::kOveruse;
      else if (usage != Usage::kOveruse)
        usage = usage_;
      group_first_send_us_ = group_last_send_us_ = p.send_us;
      group_last_arrival_us_ = p.arrival_us;
    } else {
      group_last_send_us_ = std::max(group_last_send_us_, p.send_us);
      group_last_arrival_us_ = std::max(group_last_arrival_us_, p.arrival_us);
    }
  }
  if (!any)
    return target_bps_;
  last_transport_feedback_ms_ = now_ms;
  // What arrived over the last second (by the viewer's clock).
  const int64_t newest = acked_.back().first;
  while (!acked_.empty() && acked_.front().first < newest - kAckedWindowUs)
    acked_.pop_front();
  const int64_t span = newest - acked_.front().first;
  if (span >= kAckedWindowUs / 4) {
    uint64_t bytes = 0;
    for (const auto& entry : acked_)
      bytes += entry.second;
    acked_bps_ = static_cast<int64_t>(bytes * 8 * 1000000 / static_cast<uint64_t>(span));
  }
  UpdateDelayBased(usage, now_ms);
  return Combine(now_ms);
}

int RateController::OnFeedback(double fraction_lost,
                               double rtt_ms,
                               int64_t remb_bps,
                               int64_t now_ms,
                               int64_t sent_bps) {
  if (!std::isfinite(fraction_lost))
    fraction_lost = 0;
  fraction_lost_ = std::clamp(fraction_lost, 0.0, 1.0);
  if (rtt_ms >= 0 && std::isfinite(rtt_ms))
    rtt_ms_ = rtt_ms;
  remb_bps_ = remb_bps > 0 ? remb_bps : 0;
  if (sent_bps > 0)
    sent_bps_ = sent_bps;
  const double elapsed_s = last_loss_update_ms_ < 0
                               ? 1.0
                               : std::clamp((now_ms - last_loss_update_ms_) / 1000.0, 0.0, 1.0);
  last_loss_update_ms_ = now_ms;

  if (fraction_lost_ > 0.10) {
    // Heavy loss: back off in proportion, at most once per round trip.
    const int64_t wait = static_cast<int64_t>(std::max(300.0, rtt_ms_));
    if (last_loss_decrease_ms_ < 0 || now_ms - last_loss_decrease_ms_ >= wait) {
      loss_based_bps_ = target_bps_ * (1.0 - 0.5 * fraction_lost_);
      last_loss_decrease_ms_ = now_ms;
    }
    EndFastStart();
  } else if (fraction_lost_ >= 0.02 || rtt_ms_ > 1000) {
    loss_based_bps_ = std::min<double>(loss_based_bps_, target_bps_);  // hold
    EndFastStart();
  } else {
    loss_based_bps_ =
        std::max<double>(loss_based_bps_, target_bps_) * Growth(elapsed_s) + 1000 * elapsed_s;
  }
  loss_based_bps_ = Clamp(loss_based_bps_);

  // Without transport-wide feedback, receiver reports pace the delay-based
  // estimate, limited by what the encoder sends.
  if (last_transport_feedback_ms_ < 0 ||
      now_ms - last_transport_feedback_ms_ > kTransportFeedbackTimeoutMs)
    UpdateDelayBased(Usage::kNormal, now_ms);
  return Combine(now_ms);
}

int RateController::Combine(int64_t) {
  double target = std::min(delay_based_bps_, loss_based_bps_);
  // The viewer's REMB lowers the target only when it says less gets through
  // than we send now; a REMB that merely follows what it receives is no limit.
  const int64_t sending = acked_bps_ > 0 ? acked_bps_ : sent_bps_;
  if (remb_bps_ > 0 && sending > 0 && remb_bps_ < 0.9 * sending) {
    target = std::min<double>(target, remb_bps_);
    EndFastStart();
  }
  target_bps_ = Clamp(target);
  if (target_bps_ >= max_bps())
    EndFastStart();
  return target_bps_;
}

}  // namespace rtc

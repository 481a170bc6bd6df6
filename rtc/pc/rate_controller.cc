#include "rtc/pc/rate_controller.h"

#include <algorithm>
#include <cmath>

namespace rtc {

RateController::RateController(Bounds defaults) : defaults_(defaults) {
  target_bps_ = Clamp(defaults_.start_bps);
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

int RateController::Clamp(int bps) const {
  return std::clamp(bps, min_bps(), max_bps());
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
  return true;
}

void RateController::SetRemoteMaxKbps(int kbps) {
  remote_max_kbps_ = kbps > 0 ? kbps : 0;
  target_bps_ = Clamp(target_bps_);
}

int RateController::OnFeedback(double fraction_lost,
                               double rtt_ms,
                               int64_t remb_bps,
                               int64_t now_ms) {
  if (!std::isfinite(fraction_lost))
    fraction_lost = 0;
  fraction_lost = std::clamp(fraction_lost, 0.0, 1.0);
  double elapsed_s = last_update_ms_ < 0 ? 1.0 : (now_ms - last_update_ms_) / 1000.0;
  elapsed_s = std::clamp(elapsed_s, 0.0, 1.0);
  last_update_ms_ = now_ms;
  double target = target_bps_;
  if (fraction_lost > 0.10) {
    // Heavy loss: back off in proportion, at most once per round trip.
    int64_t wait = static_cast<int64_t>(std::max(300.0, rtt_ms > 0 ? rtt_ms : 0.0));
    if (last_decrease_ms_ < 0 || now_ms - last_decrease_ms_ >= wait) {
      target *= 1.0 - 0.5 * fraction_lost;
      last_decrease_ms_ = now_ms;
    }
  } else if (fraction_lost < 0.02 && !(rtt_ms > 1000)) {
    // Little loss and a sane round trip: grow 8 % per second.
    target = target * (1.0 + 0.08 * elapsed_s) + 1000 * elapsed_s;
  }
  if (remb_bps > 0)
    target = std::min<double>(target, static_cast<double>(remb_bps));
  target = std::min(target, 2e9);
  target_bps_ = Clamp(static_cast<int>(target));
  return target_bps_;
}

}  // namespace rtc

#pragma once

// The sender's bitrate controller. The engine has no bandwidth estimator, so
// the target comes from the viewer's receiver reports (fraction lost, round
// trip) and, when the viewer sends one, its REMB estimate; it stays within the
// client limits (SetBitrate), the defaults and the answer's b=AS.

#include <cstdint>
#include <optional>

namespace rtc {

struct BitrateSettings {
  std::optional<int> min_bitrate_bps;
  std::optional<int> start_bitrate_bps;
  std::optional<int> max_bitrate_bps;
};

// Base limits (bits per second) when the client sets none.
struct RateBounds {
  int min_bps = 30000;
  int start_bps = 300000;
  int max_bps = 2500000;
};

class RateController {
 public:
  using Bounds = RateBounds;
  RateController() : RateController(Bounds()) {}
  explicit RateController(Bounds defaults);

  // Replaces the previous client limits (an empty field means the default).
  // A start value that is set and differs from the last one restarts the
  // target there. False when the limits contradict each other (min > max,
  // negative values).
  bool SetClientBitrate(const BitrateSettings& settings);
  // The remote description's b=AS for the video section (kbps), <= 0 for none.
  void SetRemoteMaxKbps(int kbps);
  // One feedback sample: fraction lost in [0, 1] from the latest receiver
  // report, round trip in ms (< 0 unknown), REMB in bps (<= 0 none), at
  // `now_ms` (monotonic). Returns the new target.
  int OnFeedback(double fraction_lost, double rtt_ms, int64_t remb_bps, int64_t now_ms);

  int target_bps() const { return target_bps_; }
  int min_bps() const;
  int max_bps() const;

 private:
  int Clamp(int bps) const;

  Bounds defaults_;
  BitrateSettings client_;
  int remote_max_kbps_ = 0;
  int target_bps_;
  int64_t last_update_ms_ = -1;
  int64_t last_decrease_ms_ = -1;
};

}  // namespace rtc

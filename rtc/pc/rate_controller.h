#pragma once

// The sender's bitrate controller. The engine has no bandwidth estimator, so
// this is ours, shaped like the field's congestion controllers:
// - a delay-based estimate from transport-wide feedback (send and arrival
//   time of every packet): a trend of the queueing delay over the last
//   packet groups tells overuse (back off to 85 % of what got through),
//   normal (increase) and underuse (hold);
// - a loss-based estimate from the loss the viewer reports: over 10 %
//   backs off, 2-10 % holds, less lets the delay-based estimate lead;
// - a fast start: until the first overuse, loss or limit the increase
//   doubles per second instead of 8 %;
// - the viewer's REMB as one more estimate: it only lowers the target when it
//   says less gets through than we send now;
// - never more than 1.5 times what the viewer acknowledged (or the encoder
//   produced) plus a margin, so an encoder that sends less than its target
//   does not grow an estimate nothing has tested.
// The target stays within the client limits (SetBitrate), the defaults and
// the answer's b=AS.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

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
  int max_bps = 2000000;
};

// The bounds of the field trial "WebRTC-PcFactoryDefaultBitrates"
// ("min:<bps>,start:<bps>,max:<bps>"), each missing or contradicting value
// taken from RateBounds.
RateBounds RateBoundsFromFieldTrials();

// One packet of a transport-wide feedback message.
struct PacketResult {
  int64_t send_us = 0;      // our clock
  int64_t arrival_us = -1;  // the viewer's clock; < 0 when lost
  uint32_t bytes = 0;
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

  // The packets of one transport-wide feedback message, at `now_ms`
  // (monotonic). Returns the new target.
  int OnTransportFeedback(const std::vector<PacketResult>& packets, int64_t now_ms);
  // One receiver report: fraction lost in [0, 1], round trip in ms (< 0
  // unknown), the viewer's REMB in bps (<= 0 none), what we sent in the last
  // second in bps (<= 0 unknown). Returns the new target.
  int OnFeedback(double fraction_lost,
                 double rtt_ms,
                 int64_t remb_bps,
                 int64_t now_ms,
                 int64_t sent_bps = 0);

  int target_bps() const { return target_bps_; }
  int min_bps() const;
  int max_bps() const;
  // Still in the fast start (no overuse, loss or limit met yet).
  bool in_fast_start() const { return fast_start_; }
  // What the viewer acknowledged over the last second, bps (0 unknown).
  int64_t acked_bps() const { return acked_bps_; }

 private:
  enum class Usage { kNormal, kOveruse, kUnderuse };
  int Clamp(double bps) const;
  void EndFastStart();
  // One completed packet group into the delay trend.
  Usage OnGroup(int64_t send_us, int64_t arrival_us);
  // The delay-based estimate moved by one detector state.
  void UpdateDelayBased(Usage usage, int64_t now_ms);
  // Combines the estimates into the target.
  int Combine(int64_t now_ms);
  double Growth(double elapsed_s) const;

  Bounds defaults_;
  BitrateSettings client_;
  int remote_max_kbps_ = 0;
  int target_bps_;
  bool fast_start_ = true;

  // Delay-based estimate.
  double delay_based_bps_;
  int64_t last_delay_update_ms_ = -1;
  int64_t last_decrease_ms_ = -1;
  Usage usage_ = Usage::kNormal;
  bool have_group_ = false;
  int64_t group_first_send_us_ = 0;
  int64_t group_last_send_us_ = 0;
  int64_t group_last_arrival_us_ = 0;
  bool have_previous_group_ = false;
  int64_t previous_send_us_ = 0;
  int64_t previous_arrival_us_ = 0;
  int64_t first_arrival_us_ = -1;
  double accumulated_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  std::deque<std::pair<double, double>> trend_;  // (arrival ms, smoothed delay ms)
  double threshold_ms_ = 12.5;
  int64_t last_threshold_update_us_ = -1;
  int64_t overuse_since_us_ = -1;
  double previous_trend_ = 0;
  std::deque<std::pair<int64_t, uint32_t>> acked_;  // (arrival µs, bytes)
  int64_t acked_bps_ = 0;
  int64_t last_transport_feedback_ms_ = -1;

  // Loss-based estimate.
  double loss_based_bps_;
  double fraction_lost_ = 0;
  int64_t last_loss_update_ms_ = -1;
  int64_t last_loss_decrease_ms_ = -1;
  double rtt_ms_ = -1;

  // REMB, and what the encoder sends.
  int64_t remb_bps_ = 0;
  int64_t sent_bps_ = 0;
};

}  // namespace rtc

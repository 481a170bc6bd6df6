#include "rtc/pc/cpu_adaptation.h"

#include <algorithm>
#include <cmath>

namespace rtc {

void CpuAdaptation::SetEnabled(bool enabled) {
  if (enabled == enabled_)
    return;
  enabled_ = enabled;
  Reset();
}

void CpuAdaptation::SetPreference(DegradationPreference preference) {
  if (preference == preference_)
    return;
  preference_ = preference;
  Reset();
}

void CpuAdaptation::Reset() {
  scale_steps_ = fps_steps_ = 0;
  limits_ = Limits();
  window_start_us_ = -1;
  calm_windows_ = 0;
  settling_ = false;
}

bool CpuAdaptation::active() const {
  return enabled_ && preference_ != DegradationPreference::DISABLED;
}

void CpuAdaptation::OnFrameIn(bool while_busy) {
  ++frames_in_;
  if (while_busy)
    ++busy_drops_;
}

void CpuAdaptation::OnFrameEncoded(int64_t encode_us) {
  busy_us_ += std::max<int64_t>(0, encode_us);
}

void CpuAdaptation::Apply(double source_fps) {
  limits_.scale = std::pow(kScaleStep, scale_steps_);
  limits_.max_fps =
      fps_steps_ == 0 ? 0 : std::max(kMinFps, source_fps * std::pow(kFpsStep, fps_steps_));
}

bool CpuAdaptation::Update(int64_t now_us, double source_fps) {
  if (!active())
    return false;
  if (window_start_us_ < 0 || now_us < window_start_us_) {
    window_start_us_ = now_us;
    busy_us_ = 0;
    frames_in_ = busy_drops_ = 0;
    return false;
  }
  const int64_t span = now_us - window_start_us_;
  if (span < kWindowUs)
    return false;
  const double busy = static_cast<double>(busy_us_) / static_cast<double>(span);
  const bool overuse = busy > kOveruseBusy || busy_drops_ > kOveruseBusyDrops * frames_in_;
  const bool underuse = busy < kUnderuseBusy && busy_drops_ == 0;
  window_start_us_ = now_us;
  busy_us_ = 0;
  frames_in_ = busy_drops_ = 0;
  if (settling_) {
    settling_ = false;
    return false;
  }
  calm_windows_ = underuse ? calm_windows_ + 1 : 0;
  const int scale_before = scale_steps_;
  const int fps_before = fps_steps_;
  const bool by_scale = preference_ == DegradationPreference::MAINTAIN_FRAMERATE;
  const bool by_fps = preference_ == DegradationPreference::MAINTAIN_RESOLUTION;
  if (overuse) {
    // Balanced: the resolution first, then the frame rate, in turns.
    const bool scale = by_scale || (!by_fps && scale_steps_ <= fps_steps_);
    if (scale && scale_steps_ < kMaxScaleSteps)
      ++scale_steps_;
    else if (!by_scale && fps_steps_ < kMaxFpsSteps)
      ++fps_steps_;
  } else if (calm_windows_ >= kCalmWindows && limited()) {
    calm_windows_ = 0;
    // Back up in the opposite order: the frame rate first.
    if (fps_steps_ > 0 && (by_fps || fps_steps_ >= scale_steps_))
      --fps_steps_;
    else if (scale_steps_ > 0)
      --scale_steps_;
  }
  if (scale_steps_ == scale_before && fps_steps_ == fps_before)
    return false;
  Apply(source_fps);
  settling_ = true;
  return true;
}

}  // namespace rtc

#pragma once

// Keeps a video stream within what the encoder can do on this machine. Over
// each second it looks at how busy the encoder was (the share of the time
// spent encoding) and how many frames the source gave while the encoder was
// still busy with the last one. When encoding cannot keep up it steps the
// stream down, by the degradation preference: "frame rate first" lowers the
// resolution, "resolution first" lowers the frame rate, "balanced" takes
// turns; after some calm seconds with room to spare it steps back up. It
// stays out of the way when CPU adaptation is off or the preference is
// "disabled".

#include <cstdint>

#include "rtc/pc/rtp_parameters.h"

namespace rtc {

class CpuAdaptation {
 public:
  // What the stream is held to.
  struct Limits {
    double scale = 1.0;  // of each side of the picture
    double max_fps = 0;  // 0: the source's rate
    bool operator==(const Limits&) const = default;
  };

  static constexpr int64_t kWindowUs = 1000000;
  // Busier than this, or more frames than this share given while busy, is
  // more than the encoder can do.
  static constexpr double kOveruseBusy = 0.85;
  static constexpr double kOveruseBusyDrops = 0.1;
  // Less busy than this (which stays below kOveruseBusy after one step up)
  // for kCalmWindows windows in a row is room for one step up.
  static constexpr double kUnderuseBusy = 0.4;
  static constexpr int kCalmWindows = 3;
  static constexpr double kScaleStep = 0.75;
  static constexpr int kMaxScaleSteps = 4;
  static constexpr double kFpsStep = 2.0 / 3.0;
  static constexpr int kMaxFpsSteps = 4;
  static constexpr double kMinFps = 5;

  void SetEnabled(bool enabled);
  void SetPreference(DegradationPreference preference);

  // The source gave a frame; `while_busy` when the encoder had not taken
  // the previous one yet (that one is dropped).
  void OnFrameIn(bool while_busy);
  // The encoder took `encode_us` for a frame.
  void OnFrameEncoded(int64_t encode_us);
  // Closes the window when it is over (`now_us` monotonic); true when the
  // limits moved. `source_fps` is the source's frame rate.
  bool Update(int64_t now_us, double source_fps);

  const Limits& limits() const { return limits_; }
  // True while a step is taken (the stream is limited by the CPU).
  bool limited() const { return scale_steps_ > 0 || fps_steps_ > 0; }

 private:
  bool active() const;
  void Apply(double source_fps);
  void Reset();

  bool enabled_ = true;
  DegradationPreference preference_ = DegradationPreference::BALANCED;
  int scale_steps_ = 0;
  int fps_steps_ = 0;
  Limits limits_;

  int64_t window_start_us_ = -1;
  int64_t busy_us_ = 0;
  int frames_in_ = 0;
  int busy_drops_ = 0;
  int calm_windows_ = 0;
  bool settling_ = false;  // the window after a step shows the old stream
};

}  // namespace rtc

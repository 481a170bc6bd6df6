#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/media/frame_buffer_view.h"
#include "agent/media/frame_convert.h"
#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/media_stream_track.h"
#include "rtc/pc/video_frame.h"

namespace vesk {

namespace capture {
struct CaptureInfo;
}

// What the viewer shows of the game (web viewers): its state (0 Main, 1 Sub,
// 2 Sleep) and the viewer's screen size.
struct ShowState {
  int32_t state = 0;
  int32_t screen_width = 0;
  int32_t screen_height = 0;
};

// Viewer kind that shows the game in a web page (split views, sleep).
inline constexpr int32_t kWebViewType = 1;

// Video source of a Conductor's video track. On every frame-pump pass it
// looks at the game's control block, takes the newest frame from the game's
// frame buffer when a new one is there, converts it to I420 by the game
// family's pixel layout, scales it for a split web view and hands it to the
// track's sinks.
//
// The block and the frame buffers are written by the game: every field is
// read once and checked against the mapping really open before a byte of the
// frame is read.
class VideoCaptureFrameReceiver : public rtc::VideoTrackSource {
 public:
  VideoCaptureFrameReceiver(capture::CaptureInfo* capture_info, std::string_view capture_info_name);
  ~VideoCaptureFrameReceiver() override;
  VideoCaptureFrameReceiver(const VideoCaptureFrameReceiver&) = delete;
  VideoCaptureFrameReceiver& operator=(const VideoCaptureFrameReceiver&) = delete;

  // False when the receiver is not in ECSR_OK or has just left it. Runs on
  // the Conductor's thread.
  bool ReceiveFrame(const ShowState& show_state, int32_t view_type);

  // Sleeps until the game's module publishes a frame the last pass has not
  // seen, at most `timeout_ms` (a module that never wakes its readers costs
  // the whole time). False, at once, when there is nothing to wait on.
  // The Conductor's thread, between passes.
  bool WaitForNextFrame(int timeout_ms);

  // A GlobalCode (ECSR_OK while healthy); readable from any thread.
  int32_t status() const { return status_.load(std::memory_order_acquire); }

  // How long after its first pass the receiver waits for the capture's
  // first frame before it fails with ECSR_DIRECTX_CAPTURE_FAILED: a capture
  // that never starts (a block no module writes any more, a hook that copies
  // nothing) is then reported like one that stopped.
  static constexpr uint32_t kFirstFrameDeadlineMs = 20000;
  void set_first_frame_deadline_ms(uint32_t ms) { first_frame_deadline_ms_ = ms; }

  bool is_screencast() const override { return false; }

 private:
  void Fail(int32_t status) { status_.store(status, std::memory_order_release); }
  // A frame the block describes impossibly is skipped, not read; the
  // warning is written at most once per 5 seconds.
  void WarnUnreadable(const std::string& text) RTC_REQUIRES(sequence_);
  // Hands a converted picture on, scaled first for a split web view (a
  // split size that makes no sense drops it).
  void Deliver(std::shared_ptr<rtc::I420Buffer> picture,
               const ShowState& show_state,
               int32_t view_type) RTC_REQUIRES(sequence_);
  // The picture in `*kept` when nobody else holds it any more and it has the
  // size asked for, else a new one kept there: a frame reuses the last
  // frame's picture once the encoder is done with it.
  static std::shared_ptr<rtc::I420Buffer> ReusedBuffer(std::shared_ptr<rtc::I420Buffer>* kept,
                                                       int width,
                                                       int height);

  capture::CaptureInfo* const capture_info_;
  const std::string capture_info_name_;
  std::atomic<int32_t> status_;

  // The Conductor's thread.
  rtc::SequenceChecker sequence_;
  uint32_t last_copy_tick_ RTC_GUARDED_BY(sequence_) = 0;
  uint32_t pass_seq_ RTC_GUARDED_BY(sequence_) = 0;  // copy sequence the last pass saw
  FrameBufferView frame_buffer_ RTC_GUARDED_BY(sequence_);
  TenBitChromaSums chroma_sums_ RTC_GUARDED_BY(sequence_);
  std::shared_ptr<rtc::I420Buffer> picture_ RTC_GUARDED_BY(sequence_);        // as captured
  std::shared_ptr<rtc::I420Buffer> split_picture_ RTC_GUARDED_BY(sequence_);  // for a split view
  uint32_t last_bounds_warning_ RTC_GUARDED_BY(sequence_) = 0;
  uint32_t first_frame_deadline_ms_ = kFirstFrameDeadlineMs;
  uint32_t first_pass_tick_ RTC_GUARDED_BY(sequence_) = 0;  // 0: no pass yet
  bool capture_started_ RTC_GUARDED_BY(sequence_) = false;
};

}  // namespace vesk

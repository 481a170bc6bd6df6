#pragma once

// The video send stream: frames from the track source go to an encoder thread
// (the latest frame wins while the encoder is busy); encoded frames enter the
// engine through appsrc and the RTP payloader of the negotiated codec.

#include <gst/gst.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "rtc/pc/peer_connection_interface.h"
#include "rtc/pc/rate_controller.h"
#include "rtc/pc/rtcp_feedback.h"
#include "rtc/pc/video_encoder.h"

namespace rtc {

class VideoSender : public VideoSinkInterface, public EncodedImageCallback {
 public:
  VideoSender(GstElement* pipeline,
              GstElement* placeholder,
              uint32_t ssrc,
              int mtu,
              std::shared_ptr<VideoEncoderFactory> factory,
              RateController::Bounds bounds,
              std::shared_ptr<VideoTrack> track,
              std::shared_ptr<RtcpFeedback> feedback);
  ~VideoSender() override;

  // Builds the branch for `format` with payload type `payload_type` into the
  // placeholder and starts the encoder thread. Signaling thread.
  bool Start(const SdpVideoFormat& format, int payload_type, int remote_max_kbps);
  // Joins the encoder thread and unlinks nothing (the pipeline goes away).
  void Stop();
  bool SetBitrate(const BitrateSettings& settings);
  void SetDegradationPreference(DegradationPreference preference);
  VideoSenderCounters counters() const;
  uint32_t ssrc() const { return ssrc_; }
  const std::shared_ptr<VideoTrack>& track() const { return track_; }

  // VideoSinkInterface: any thread.
  void OnFrame(const VideoFrame& frame) override;
  // EncodedImageCallback: the encoder thread.
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override;
  // The encoder skipped a frame to hold its rate.
  void OnDroppedFrame(DropReason reason) override;

  void RequestKeyFrame();
  // A packet left the payloader (a streaming thread); `last` ends a frame.
  void OnPacketSent(bool last);
  // The packets of one transport-wide feedback message: any thread.
  void OnTransportFeedback(const std::vector<PacketResult>& packets);

 private:
  void Run();
  void PollFeedback();
  bool EnsureEncoder(int width, int height);
  void ApplyRates();
  // Frames the source gave in the last second (mutex_ held).
  double InputFramesInLastSecondLocked() const;
  // The input's frame rate over the last second (mutex_ held).
  double InputFrameRateLocked() const;

  GstElement* pipeline_;
  GstElement* placeholder_;
  GstElement* appsrc_ = nullptr;
  const uint32_t ssrc_;
  const int mtu_;
  std::shared_ptr<VideoEncoderFactory> factory_;
  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<RtcpFeedback> feedback_;
  uint64_t feedback_seen_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
  std::optional<VideoFrame> pending_;
  bool key_frame_requested_ = true;
  RateController rate_;
  bool rates_dirty_ = true;
  double applied_fps_ = 0;
  int64_t last_sent_ms_ = -1;
  uint64_t last_sent_bytes_ = 0;
  VideoSenderCounters counters_;
  std::deque<int64_t> frames_in_payloader_;  // capture times of pushed frames
  std::deque<std::pair<int64_t, int64_t>> frame_timings_;
  std::vector<int64_t> input_times_us_;
  DegradationPreference degradation_ = DegradationPreference::BALANCED;

  // Encoder thread only.
  int64_t encoding_capture_us_ = 0;
  SdpVideoFormat format_;
  std::unique_ptr<VideoEncoder> encoder_;
  VideoCodec codec_;
  bool encoder_failed_ = false;
  int encode_failures_ = 0;  // in a row
  bool had_size_ = false;
  int last_input_width_ = 0;  // under mutex_
  int last_input_height_ = 0;
  std::thread thread_;
};

}  // namespace rtc

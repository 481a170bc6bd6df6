#pragma once

// The video send stream: frames from the track source go to an encoder thread
// (the latest frame wins while the encoder is busy); encoded frames enter the
// engine through appsrc and the RTP payloader of the negotiated codec.

#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/base/mutex.h"
#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/cpu_adaptation.h"
#include "rtc/pc/gst_ptr.h"
#include "rtc/pc/media_stream_track.h"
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
  // Signaling thread, as are the calls below.
  void Stop();
  bool SetBitrate(const BitrateSettings& settings);
  // How the stream gives way when the encoder cannot keep up (CpuAdaptation).
  void SetDegradationPreference(DegradationPreference preference);
  void SetCpuAdaptation(bool enabled);
  VideoSenderCounters counters() const;
  uint32_t ssrc() const { return ssrc_; }
  const std::shared_ptr<VideoTrack>& track() const { return track_; }

  // VideoSinkInterface: any thread.
  void OnFrame(const VideoFrame& frame) override;
  // EncodedImageCallback: the encoder thread (from within Encode).
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override;
  // The encoder skipped a frame to hold its rate.
  void OnDroppedFrame(DropReason reason) override;

  // Any thread (the engine asks from its streaming thread).
  void RequestKeyFrame();
  // A packet left the payloader (a streaming thread); `last` ends a frame.
  void OnPacketSent(bool last);
  // The packets of one transport-wide feedback message: any thread.
  void OnTransportFeedback(const std::vector<PacketResult>& packets);

 private:
  void Run();
  void PollFeedback() RTC_REQUIRES(encoder_sequence_);
  bool EnsureEncoder(int width, int height) RTC_REQUIRES(encoder_sequence_);
  // The frame as the CPU limits let it through: scaled down, or nullopt when
  // the frame rate limit drops it.
  std::optional<VideoFrame> Adapt(VideoFrame frame) RTC_REQUIRES(encoder_sequence_);
  void ApplyRates() RTC_REQUIRES(encoder_sequence_);
  // Frames the source gave in the last second.
  double InputFramesInLastSecondLocked() const RTC_REQUIRES(mutex_);
  // The input's frame rate over the last second.
  double InputFrameRateLocked() const RTC_REQUIRES(mutex_);

  // Fixed at construction; the peer connection owns both and outlives us.
  GstElement* const pipeline_;
  GstElement* const placeholder_;
  const uint32_t ssrc_;
  const int mtu_;
  const std::shared_ptr<VideoEncoderFactory> factory_;
  const std::shared_ptr<VideoTrack> track_;
  const std::shared_ptr<RtcpFeedback> feedback_;

  // Set by Start before the encoder thread starts; only read after that.
  GstElementPtr appsrc_;
  SdpVideoFormat format_;

  // The signaling thread.
  SequenceChecker sequence_;
  std::thread thread_ RTC_GUARDED_BY(sequence_);

  mutable Mutex mutex_;
  ConditionVariable cv_;
  bool started_ RTC_GUARDED_BY(mutex_) = false;
  bool stop_ RTC_GUARDED_BY(mutex_) = false;
  std::optional<VideoFrame> pending_ RTC_GUARDED_BY(mutex_);
  bool key_frame_requested_ RTC_GUARDED_BY(mutex_) = true;
  RateController rate_ RTC_GUARDED_BY(mutex_);
  bool rates_dirty_ RTC_GUARDED_BY(mutex_) = true;
  double applied_fps_ RTC_GUARDED_BY(mutex_) = 0;
  int64_t last_sent_ms_ RTC_GUARDED_BY(mutex_) = -1;
  uint64_t last_sent_bytes_ RTC_GUARDED_BY(mutex_) = 0;
  VideoSenderCounters counters_ RTC_GUARDED_BY(mutex_);
  // Capture times of the frames pushed into the payloader, and (capture,
  // sent) times of the frames it passed on.
  std::deque<int64_t> frames_in_payloader_ RTC_GUARDED_BY(mutex_);
  std::deque<std::pair<int64_t, int64_t>> frame_timings_ RTC_GUARDED_BY(mutex_);
  std::vector<int64_t> input_times_us_ RTC_GUARDED_BY(mutex_);
  CpuAdaptation adaptation_ RTC_GUARDED_BY(mutex_);
  CpuAdaptation::Limits limits_ RTC_GUARDED_BY(mutex_);
  // The input size the encoder is set up for (codec_'s, for OnEncodedImage);
  // the source's size of the frame being encoded, and of the last one.
  int encoder_width_ RTC_GUARDED_BY(mutex_) = 0;
  int encoder_height_ RTC_GUARDED_BY(mutex_) = 0;
  int source_width_ RTC_GUARDED_BY(mutex_) = 0;
  int source_height_ RTC_GUARDED_BY(mutex_) = 0;
  int last_source_width_ RTC_GUARDED_BY(mutex_) = 0;
  int last_source_height_ RTC_GUARDED_BY(mutex_) = 0;

  // The encoder thread.
  SequenceChecker encoder_sequence_;
  std::unique_ptr<VideoEncoder> encoder_ RTC_GUARDED_BY(encoder_sequence_);
  VideoCodec codec_ RTC_GUARDED_BY(encoder_sequence_);
  bool encoder_failed_ RTC_GUARDED_BY(encoder_sequence_) = false;
  int encode_failures_ RTC_GUARDED_BY(encoder_sequence_) = 0;  // in a row
  bool had_size_ RTC_GUARDED_BY(encoder_sequence_) = false;
  uint64_t feedback_seen_ RTC_GUARDED_BY(encoder_sequence_) = 0;
  // The capture time of the frame being encoded, and of the last one let
  // through under a frame-rate limit.
  int64_t encoding_capture_us_ RTC_GUARDED_BY(encoder_sequence_) = 0;
  int64_t last_admitted_us_ RTC_GUARDED_BY(encoder_sequence_) = -1;
  std::shared_ptr<I420Buffer> scaled_ RTC_GUARDED_BY(encoder_sequence_);
};

}  // namespace rtc

#pragma once

// The engine-backed sender, transceiver and receiver of a peer connection.
// The sender and the transceiver belong to the signaling thread.

#include "rtc/pc/gst_ptr.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/rtp_transceiver_interface.h"
#include "rtc/pc/video_encoder.h"

namespace rtc {

class VideoSender;

struct OfferedCodec {
  SdpVideoFormat format;
  int payload_type;
};

// The engine caps that offer `codecs` in this order, the first one carrying `ssrc`.
GstCaps* VideoCapsFor(const std::vector<OfferedCodec>& codecs, uint32_t ssrc);

class RtpSenderImpl : public RtpSender {
 public:
  RtpSenderImpl(MediaType type, std::shared_ptr<MediaStreamTrack> track)
      : type_(type), track_(std::move(track)) {}
  MediaType media_type() const override { return type_; }
  std::shared_ptr<MediaStreamTrack> track() const override { return track_; }
  RtpParameters GetParameters() const override {
    RTC_DCHECK_RUN_ON(&sequence_);
    return parameters_;
  }
  RTCError SetParameters(const RtpParameters& parameters) override;
  void set_video_sender(VideoSender* sender) {
    RTC_DCHECK_RUN_ON(&sequence_);
    video_sender_ = sender;
  }

 private:
  const MediaType type_;
  const std::shared_ptr<MediaStreamTrack> track_;
  SequenceChecker sequence_;
  RtpParameters parameters_ RTC_GUARDED_BY(sequence_);
  VideoSender* video_sender_ RTC_GUARDED_BY(sequence_) = nullptr;
};

class RtpTransceiverImpl : public RtpTransceiver {
 public:
  RtpTransceiverImpl(MediaType type,
                     GstObjectPtr<GstWebRTCRTPTransceiver> trans,
                     GstElement* placeholder,
                     std::vector<OfferedCodec> codecs,
                     uint32_t ssrc,
                     std::shared_ptr<RtpSenderImpl> sender,
                     int mline)
      : type_(type),
        trans_(std::move(trans)),
        placeholder_(RefObject(placeholder)),
        codecs_(std::move(codecs)),
        ssrc_(ssrc),
        sender_(std::move(sender)),
        mline_(mline) {}
  ~RtpTransceiverImpl() override = default;
  MediaType media_type() const override { return type_; }
  std::optional<std::string> mid() const override {
    RTC_DCHECK_RUN_ON(&sequence_);
    return mid_;
  }
  void set_mid(std::string mid) {
    RTC_DCHECK_RUN_ON(&sequence_);
    mid_ = std::move(mid);
  }
  int mline() const { return mline_; }
  std::shared_ptr<RtpSender> sender() const override { return sender_; }
  RTCError SetCodecPreferences(const std::vector<RtpCodecCapability>& codecs) override;
  std::vector<RtpCodecCapability> codec_preferences() const override {
    RTC_DCHECK_RUN_ON(&sequence_);
    return preferences_;
  }

  // The codecs in offer order.
  const std::vector<OfferedCodec>& offered() const {
    RTC_DCHECK_RUN_ON(&sequence_);
    return order_.empty() ? codecs_ : order_;
  }

 private:
  void ApplyToEngine() RTC_REQUIRES(sequence_);

  const MediaType type_;
  const GstObjectPtr<GstWebRTCRTPTransceiver> trans_;
  const GstElementPtr placeholder_;
  const std::vector<OfferedCodec> codecs_;
  const uint32_t ssrc_;
  const std::shared_ptr<RtpSenderImpl> sender_;
  const int mline_;
  SequenceChecker sequence_;
  std::vector<OfferedCodec> order_ RTC_GUARDED_BY(sequence_);
  std::vector<RtpCodecCapability> preferences_ RTC_GUARDED_BY(sequence_);
  std::optional<std::string> mid_ RTC_GUARDED_BY(sequence_);
};

class RtpReceiverImpl : public RtpReceiver {
 public:
  explicit RtpReceiverImpl(std::shared_ptr<MediaStreamTrack> track) : track_(std::move(track)) {}
  std::shared_ptr<MediaStreamTrack> track() const override { return track_; }

 private:
  const std::shared_ptr<MediaStreamTrack> track_;
};

}  // namespace rtc

#pragma once

// The peer connection over the engine: one pipeline with a webrtcbin, an audio
// branch and a video sender. Engine callbacks come on GStreamer threads and
// are posted to the signaling thread through the connection's guard; from
// there on everything runs on the signaling thread (`sequence_`).

#include "rtc/pc/gst_ptr.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/audio_sender.h"
#include "rtc/pc/data_channel.h"
#include "rtc/pc/peer_connection_interface.h"
#include "rtc/pc/rtcp_feedback.h"
#include "rtc/pc/rtp_transceiver.h"
#include "rtc/pc/signaling_guard.h"
#include "rtc/pc/video_sender.h"

namespace rtc {

class PeerConnectionImpl : public PeerConnection {
 public:
  PeerConnectionImpl(Thread* thread,
                     std::shared_ptr<VideoEncoderFactory> encoders,
                     std::vector<SdpVideoFormat> video_formats,
                     PeerConnectionFactory::Options options,
                     RTCConfiguration config,
                     PeerConnectionObserver* observer);

  ~PeerConnectionImpl() override { Close(); }
  void set_self(const std::shared_ptr<PeerConnectionImpl>& self) { guard_->self = self; }
  bool Init(const EngineIceServers& ice, std::string* error);

  // PeerConnection
  RTCError AddTrack(std::shared_ptr<MediaStreamTrack> track,
                    const std::vector<std::string>& stream_ids) override;
  std::vector<std::shared_ptr<RtpTransceiver>> GetTransceivers() const override;
  std::shared_ptr<DataChannel> CreateDataChannel(const std::string& label,
                                                 const DataChannelInit* init) override;
  void CreateOffer(CreateSessionDescriptionObserver* observer) override;
  void CreateAnswer(CreateSessionDescriptionObserver* observer) override;
  void SetLocalDescription(SetSessionDescriptionObserver* observer,
                           std::unique_ptr<SessionDescription> desc) override;
  void SetRemoteDescription(SetSessionDescriptionObserver* observer,
                            std::unique_ptr<SessionDescription> desc) override;
  bool AddIceCandidate(const IceCandidate* candidate) override;
  RTCError SetBitrate(const BitrateSettings& settings) override;
  void GetStats(RTCStatsCollectorCallback* callback) override;
  SignalingState signaling_state() const override {
    RTC_DCHECK_RUN_ON(&sequence_);
    return signaling_state_;
  }
  PeerConnectionState peer_connection_state() const override {
    RTC_DCHECK_RUN_ON(&sequence_);
    return connection_state_;
  }
  IceConnectionState ice_connection_state() const override {
    RTC_DCHECK_RUN_ON(&sequence_);
    return ice_state_;
  }
  const SessionDescription* local_description() const override {
    RTC_DCHECK_RUN_ON(&sequence_);
    return local_desc_.get();
  }
  const SessionDescription* remote_description() const override {
    RTC_DCHECK_RUN_ON(&sequence_);
    return remote_desc_.get();
  }
  RTCConfiguration GetConfiguration() const override { return config_; }
  VideoSenderCounters GetVideoSenderCounters() const override;
  void Close() override;

  // Adds our own counters to a report.
  void AddOwnStats(RTCStatsReport* report) RTC_REQUIRES(sequence_);

 private:
  void Connect(const char* signal, GCallback callback) RTC_REQUIRES(sequence_);
  RTCError AddAudio(const std::shared_ptr<AudioTrack>& track, const std::string& msid)
      RTC_REQUIRES(sequence_);
  RTCError AddVideo(const std::shared_ptr<VideoTrack>& track, const std::string& msid)
      RTC_REQUIRES(sequence_);
  bool LinkToWebrtc(GstElement* upstream,
                    const std::string& msid,
                    GstObjectPtr<GstWebRTCRTPTransceiver>* trans,
                    int* mline) RTC_REQUIRES(sequence_);
  void CreateDescription(CreateSessionDescriptionObserver* observer, SdpType type)
      RTC_REQUIRES(sequence_);
  void SetDescription(SetSessionDescriptionObserver* observer,
                      std::unique_ptr<SessionDescription> desc,
                      bool local) RTC_REQUIRES(sequence_);
  void OnDescriptionApplied(const std::shared_ptr<SessionDescription>& desc,
                            const std::vector<SdpMediaSection>& sections,
                            bool local) RTC_REQUIRES(sequence_);
  std::string MidOfLine(int mline) const RTC_REQUIRES(sequence_);
  void ReadStates() RTC_REQUIRES(sequence_);

  // The engine notices a vanished viewer only after its keepalives time out
  // (close to a minute). The viewer's receiver reports come at least every
  // 7.5 s (RTCP's standard 5 s interval, randomised by up to half of it;
  // browsers send every second or so): when they stop for three of those
  // longest intervals, as an RTP session times a member out, the connection
  // counts as disconnected, and as connected again when they resume.
  static constexpr int64_t kLongestReportIntervalUs = 7500000;
  static constexpr int64_t kSilenceUs = 3 * kLongestReportIntervalUs;
  void ScheduleLivenessCheck() RTC_REQUIRES(sequence_);
  void CheckLiveness() RTC_REQUIRES(sequence_);

  // Engine callbacks (GStreamer threads): each posts its work to the signaling thread.
  static GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer);
  static void OnIceCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void OnStateSignal(GObject*, GParamSpec*, gpointer data);
  static void OnNegotiationNeededSignal(GstElement*, gpointer data);
  static void OnDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer data);
  static void OnPadAddedSignal(GstElement* webrtc, GstPad* pad, gpointer data);

  // Fixed at construction.
  const GuardRef guard_;
  const std::shared_ptr<VideoEncoderFactory> encoders_;
  const std::vector<SdpVideoFormat> video_formats_;
  const PeerConnectionFactory::Options options_;
  const RTCConfiguration config_;
  const uint32_t audio_ssrc_;
  const uint32_t video_ssrc_;
  const std::shared_ptr<RtcpFeedback> feedback_;

  // The signaling thread.
  SequenceChecker sequence_;
  PeerConnectionObserver* observer_ RTC_GUARDED_BY(sequence_);
  GstElementPtr pipeline_ RTC_GUARDED_BY(sequence_);
  GstElementPtr webrtc_ RTC_GUARDED_BY(sequence_);
  std::vector<gulong> handlers_ RTC_GUARDED_BY(sequence_);
  bool closed_ RTC_GUARDED_BY(sequence_) = false;
  bool liveness_started_ RTC_GUARDED_BY(sequence_) = false;
  bool viewer_silent_ RTC_GUARDED_BY(sequence_) = false;
  std::string audio_track_id_ RTC_GUARDED_BY(sequence_);
  std::unique_ptr<AudioSender> audio_sender_ RTC_GUARDED_BY(sequence_);
  std::unique_ptr<VideoSender> video_sender_ RTC_GUARDED_BY(sequence_);
  std::shared_ptr<RtpTransceiverImpl> video_transceiver_ RTC_GUARDED_BY(sequence_);
  std::vector<std::shared_ptr<RtpTransceiverImpl>> transceivers_ RTC_GUARDED_BY(sequence_);
  // The connection keeps every channel (ours and the viewer's) for its life,
  // so an observer keeps getting its events after the caller let go of it.
  std::vector<std::shared_ptr<DataChannelImpl>> channels_ RTC_GUARDED_BY(sequence_);
  std::shared_ptr<SessionDescription> local_desc_ RTC_GUARDED_BY(sequence_);
  std::shared_ptr<SessionDescription> remote_desc_ RTC_GUARDED_BY(sequence_);
  // Their media sections, read from the engine's parse of them.
  std::vector<SdpMediaSection> local_sections_ RTC_GUARDED_BY(sequence_);
  std::vector<SdpMediaSection> remote_sections_ RTC_GUARDED_BY(sequence_);
  std::optional<BitrateSettings> pending_bitrate_ RTC_GUARDED_BY(sequence_);
  SignalingState signaling_state_ RTC_GUARDED_BY(sequence_) = SignalingState::kStable;
  PeerConnectionState connection_state_ RTC_GUARDED_BY(sequence_) = PeerConnectionState::kNew;
  IceConnectionState ice_state_ RTC_GUARDED_BY(sequence_) = IceConnectionState::kIceConnectionNew;
  IceGatheringState gathering_state_ RTC_GUARDED_BY(sequence_) =
      IceGatheringState::kIceGatheringNew;
};

}  // namespace rtc

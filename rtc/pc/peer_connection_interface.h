#pragma once

// The peer connection of the real-time layer and its factory, as callers see
// them (the engine behind them is GStreamer's webrtcbin).
//
// Threads: a factory belongs to its signaling thread (an rtc::Thread, by
// default the thread that made it). Every observer call (peer connection,
// session description, data channel, statistics) is delivered on that thread,
// never on a GStreamer thread, and none is delivered after Close() returned,
// except the synchronous kClosed connection change made inside Close(). The
// caller's calls belong on the signaling thread too, except the media sources
// (VideoTrackSource::OnFrame, AudioSource::OnData), which any thread may feed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/pc/data_channel_interface.h"
#include "rtc/pc/ice_server.h"
#include "rtc/pc/media_stream_track.h"
#include "rtc/pc/rate_controller.h"
#include "rtc/pc/rtc_error.h"
#include "rtc/pc/rtc_stats.h"
#include "rtc/pc/rtp_parameters.h"
#include "rtc/pc/rtp_transceiver_interface.h"
#include "rtc/pc/session_description.h"
#include "rtc/pc/video_encoder.h"

namespace rtc {

class Thread;

// Same numbers as the engine's and libwebrtc's enums.
enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class IceConnectionState {
  kIceConnectionNew,
  kIceConnectionChecking,
  kIceConnectionConnected,
  kIceConnectionCompleted,
  kIceConnectionFailed,
  kIceConnectionDisconnected,
  kIceConnectionClosed,
};
enum class IceGatheringState { kIceGatheringNew, kIceGatheringGathering, kIceGatheringComplete };
enum class SignalingState {
  kStable,
  kHaveLocalOffer,
  kHaveLocalPrAnswer,
  kHaveRemoteOffer,
  kHaveRemotePrAnswer,
  kClosed,
};

enum class SdpSemantics { kPlanB, kUnifiedPlan };
enum class BundlePolicy { kBundlePolicyBalanced, kBundlePolicyMaxBundle, kBundlePolicyMaxCompat };
enum class CandidateNetworkPolicy { kCandidateNetworkPolicyAll, kCandidateNetworkPolicyLowCost };
enum class ContinualGatheringPolicy { GATHER_ONCE, GATHER_CONTINUALLY };
enum class IceTransportsType { kNone, kRelay, kNoHost, kAll };

struct RTCConfiguration {
  IceServers servers;
  // The engine speaks unified plan only and always bundles every section
  // (balanced is not available); these are kept so callers can read them back.
  SdpSemantics sdp_semantics = SdpSemantics::kUnifiedPlan;
  BundlePolicy bundle_policy = BundlePolicy::kBundlePolicyBalanced;
  bool enable_dtls_srtp = true;
  IceTransportsType type = IceTransportsType::kAll;  // kRelay: relay candidates only
  CandidateNetworkPolicy candidate_network_policy =
      CandidateNetworkPolicy::kCandidateNetworkPolicyAll;
  ContinualGatheringPolicy continual_gathering_policy = ContinualGatheringPolicy::GATHER_ONCE;
  bool cpu_adaptation() const { return cpu_adaptation_; }
  void set_cpu_adaptation(bool enable) { cpu_adaptation_ = enable; }
  bool prerenderer_smoothing() const { return prerenderer_smoothing_; }
  void set_prerenderer_smoothing(bool enable) { prerenderer_smoothing_ = enable; }

 private:
  bool cpu_adaptation_ = true;
  bool prerenderer_smoothing_ = true;
};

class CreateSessionDescriptionObserver {
 public:
  // Ownership of the description passes to the observer.
  virtual void OnSuccess(std::unique_ptr<SessionDescription> desc) = 0;
  virtual void OnFailure(RTCError error) = 0;

 protected:
  virtual ~CreateSessionDescriptionObserver() = default;
};

class SetSessionDescriptionObserver {
 public:
  virtual void OnSuccess() = 0;
  virtual void OnFailure(RTCError error) = 0;

 protected:
  virtual ~SetSessionDescriptionObserver() = default;
};

class PeerConnectionObserver {
 public:
  virtual void OnSignalingChange(SignalingState) {}
  virtual void OnDataChannel(std::shared_ptr<DataChannel> data_channel) = 0;
  virtual void OnRenegotiationNeeded() {}
  virtual void OnIceConnectionChange(IceConnectionState) {}
  virtual void OnConnectionChange(PeerConnectionState) {}
  virtual void OnIceGatheringChange(IceGatheringState) {}
  virtual void OnIceCandidate(const IceCandidate* candidate) = 0;
  // By value: an observer that keeps the receiver takes it over.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual void OnAddTrack(std::shared_ptr<RtpReceiver> /*receiver*/) {}

 protected:
  virtual ~PeerConnectionObserver() = default;
};

// Counters of one video sender (read by GetStats and by tests).
struct VideoSenderCounters {
  uint64_t frames_in = 0;
  uint64_t frames_encoded = 0;
  uint64_t key_frames_encoded = 0;
  uint64_t frames_dropped = 0;  // not encoded: busy encoder, backlog, or skipped by the encoder
  uint64_t transport_feedback_messages = 0;
  uint64_t bytes_encoded = 0;
  double total_encode_time_s = 0;
  double total_packet_send_delay_s = 0;
  int frame_width = 0;
  int frame_height = 0;
  double frames_per_second = 0;
  int resolution_changes = 0;  // sent-size changes for an unchanged input
  int target_bitrate_bps = 0;
  int key_frame_requests = 0;
  std::string quality_limitation_reason = "none";  // "bandwidth" while sending fewer pixels
  std::string encoder_implementation;
  std::string codec;  // negotiated codec name, empty before the answer
  // The latest frames (up to 512, oldest first): when the track gave each one
  // and when its last packet left the payloader (steady clock, µs).
  std::vector<std::pair<int64_t, int64_t>> frame_timings_us;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Adds a track with the given stream ids. The first audio and the first
  // video track each get a send-receive transceiver; a later one is refused.
  virtual RTCError AddTrack(std::shared_ptr<MediaStreamTrack> track,
                            const std::vector<std::string>& stream_ids) = 0;
  virtual std::vector<std::shared_ptr<RtpTransceiver>> GetTransceivers() const = 0;
  // A channel of ours; nullptr when closed or refused.
  virtual std::shared_ptr<DataChannel> CreateDataChannel(const std::string& label,
                                                         const DataChannelInit* config) = 0;
  virtual void CreateOffer(CreateSessionDescriptionObserver* observer) = 0;
  virtual void CreateAnswer(CreateSessionDescriptionObserver* observer) = 0;
  // Observers may be null. Ownership of `desc` passes.
  virtual void SetLocalDescription(SetSessionDescriptionObserver* observer,
                                   std::unique_ptr<SessionDescription> desc) = 0;
  virtual void SetRemoteDescription(SetSessionDescriptionObserver* observer,
                                    std::unique_ptr<SessionDescription> desc) = 0;
  // False when there is no remote description yet, the candidate's section
  // does not exist, or the connection is closed.
  virtual bool AddIceCandidate(const IceCandidate* candidate) = 0;
  virtual RTCError SetBitrate(const BitrateSettings& settings) = 0;
  virtual void GetStats(RTCStatsCollectorCallback* callback) = 0;
  virtual SignalingState signaling_state() const = 0;
  virtual PeerConnectionState peer_connection_state() const = 0;
  virtual IceConnectionState ice_connection_state() const = 0;
  virtual const SessionDescription* local_description() const = 0;
  virtual const SessionDescription* remote_description() const = 0;
  virtual RTCConfiguration GetConfiguration() const = 0;
  // The counters of the video sender (zeros without one).
  virtual VideoSenderCounters GetVideoSenderCounters() const = 0;
  // Stops the media (joins the encoder thread), tears the engine down and
  // drops every pending callback; delivers OnConnectionChange(kClosed) before
  // it returns. Bounded in time; safe while frames are flowing; idempotent.
  virtual void Close() = 0;
};

struct PeerConnectionFactoryOptions {
  // Base limits of the rate controller (bits per second): the field trial's,
  // as installed when the options are made.
  RateBounds bitrate = RateBoundsFromFieldTrials();
  // Largest RTP packet the payloaders make.
  int mtu = 1200;
  // When not empty, ICE gathers host candidates only on these addresses
  // (tests keep every packet on loopback with {"127.0.0.1"}).
  std::vector<std::string> local_addresses;
};

// The audio device of a factory: initialised when the factory is made and
// terminated when the factory goes. Track audio reaches the sender from the
// track's source; the device records and plays nothing of its own.
class AudioDeviceModule {
 public:
  virtual ~AudioDeviceModule() = default;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
};

class PeerConnectionFactory {
 public:
  using Options = PeerConnectionFactoryOptions;

  // Checks that every engine element is there (webrtcbin, ICE, DTLS, SRTP,
  // SCTP, payloaders, Opus); nullptr when one is missing. A null signaling
  // thread means the calling thread's rtc::Thread (wrapped when needed). A
  // given audio device module is initialised (nullptr when that fails) and
  // kept, and terminated with the factory; it may be null.
  static std::shared_ptr<PeerConnectionFactory> Create(
      Thread* signaling_thread,
      std::shared_ptr<AudioDeviceModule> audio_device_module,
      std::shared_ptr<VideoEncoderFactory> video_encoder_factory,
      std::shared_ptr<VideoDecoderFactory> video_decoder_factory,
      Options options = Options());
  // Why the last Create() returned nullptr.
  static std::string LastError();

  virtual ~PeerConnectionFactory() = default;
  // nullptr (and `error` set) when the configuration is refused, e.g. a TURN
  // server without credentials or a malformed URL.
  virtual std::shared_ptr<PeerConnection> CreatePeerConnection(const RTCConfiguration& config,
                                                               PeerConnectionObserver* observer,
                                                               RTCError* error = nullptr) = 0;
  virtual std::shared_ptr<AudioSource> CreateAudioSource(const AudioOptions& options) = 0;
  virtual std::shared_ptr<AudioTrack> CreateAudioTrack(const std::string& id,
                                                       std::shared_ptr<AudioSource> source) = 0;
  virtual std::shared_ptr<VideoTrack> CreateVideoTrack(
      const std::string& id,
      std::shared_ptr<VideoTrackSource> source) = 0;
  // Video: the encoder formats the decoder factory lists too, in encoder
  // order (only codecs we can send: H264, VP8). Audio: opus.
  virtual RtpCapabilities GetRtpSenderCapabilities(MediaType kind) const = 0;
  virtual Thread* signaling_thread() const = 0;
};

const char* PeerConnectionStateName(PeerConnectionState state);

}  // namespace rtc

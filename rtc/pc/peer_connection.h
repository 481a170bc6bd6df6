#pragma once

// The peer connection of the real-time layer, on GStreamer's webrtcbin.
//
// Threads: a factory belongs to its signaling thread (an rtc::Thread, by
// default the thread that made it). Every observer call (peer connection,
// session description, data channel, statistics) is delivered on that thread,
// never on a GStreamer thread, and none is delivered after Close() returned,
// except the synchronous kClosed connection change made inside Close(). The
// caller's calls belong on the signaling thread too, except the media sources
// (VideoTrackSource::OnFrame, AudioSource::OnData), which any thread may feed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/pc/ice_server.h"
#include "rtc/pc/rate_controller.h"
#include "rtc/pc/rtc_stats.h"
#include "rtc/pc/session_description.h"
#include "rtc/pc/video_encoder.h"

namespace rtc {

class Thread;

enum class RTCErrorType {
  NONE = 0,
  UNSUPPORTED_OPERATION = 1,
  UNSUPPORTED_PARAMETER = 2,
  INVALID_PARAMETER = 3,
  INVALID_RANGE = 4,
  SYNTAX_ERROR = 5,
  INVALID_STATE = 6,
  INVALID_MODIFICATION = 7,
  NETWORK_ERROR = 8,
  RESOURCE_EXHAUSTED = 9,
  INTERNAL_ERROR = 10,
};

class RTCError {
 public:
  RTCError() = default;
  RTCError(RTCErrorType type, std::string message) : type_(type), message_(std::move(message)) {}
  static RTCError OK() { return RTCError(); }
  RTCErrorType type() const { return type_; }
  const char* message() const { return message_.c_str(); }
  bool ok() const { return type_ == RTCErrorType::NONE; }

 private:
  RTCErrorType type_ = RTCErrorType::NONE;
  std::string message_;
};

enum class MediaType { MEDIA_TYPE_AUDIO, MEDIA_TYPE_VIDEO, MEDIA_TYPE_DATA };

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
enum class DegradationPreference {
  DISABLED = 0,
  MAINTAIN_FRAMERATE,
  MAINTAIN_RESOLUTION,
  BALANCED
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

struct RtpCodecCapability {
  std::string name;  // "H264", "VP8", "opus"
  MediaType kind = MediaType::MEDIA_TYPE_VIDEO;
  int clock_rate = 90000;
  std::optional<int> preferred_payload_type;
  SdpVideoFormat::Parameters parameters;
  bool operator==(const RtpCodecCapability& o) const {
    return name == o.name && kind == o.kind && clock_rate == o.clock_rate &&
           parameters == o.parameters;
  }
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
};

struct RtpParameters {
  std::optional<DegradationPreference> degradation_preference;
};

// ---- data channels -------------------------------------------------------

struct DataChannelInit {
  bool ordered = true;
  int maxRetransmitTime = -1;
  int maxRetransmits = -1;
  std::string protocol;
  bool negotiated = false;
  int id = -1;
};

struct DataBuffer {
  explicit DataBuffer(const std::string& text) : data(text), binary(false) {}
  DataBuffer(std::string bytes, bool is_binary) : data(std::move(bytes)), binary(is_binary) {}
  size_t size() const { return data.size(); }
  std::string data;
  bool binary;
};

class DataChannelObserver {
 public:
  virtual void OnStateChange() = 0;
  virtual void OnMessage(const DataBuffer& buffer) = 0;
  virtual void OnBufferedAmountChange(uint64_t /*sent_data_size*/) {}

 protected:
  virtual ~DataChannelObserver() = default;
};

class DataChannel {
 public:
  enum DataState { kConnecting, kOpen, kClosing, kClosed };
  static const char* DataStateString(DataState state);

  virtual ~DataChannel() = default;
  virtual void RegisterObserver(DataChannelObserver* observer) = 0;
  virtual void UnregisterObserver() = 0;
  virtual std::string label() const = 0;
  virtual int id() const = 0;
  virtual DataState state() const = 0;
  virtual uint64_t buffered_amount() const = 0;
  // Sends one message; false when the channel is not open or refuses it.
  virtual bool Send(const DataBuffer& buffer) = 0;
  virtual void Close() = 0;
};

// ---- media -----------------------------------------------------------------

// Receives raw frames; implemented by the video sender.
class VideoSinkInterface {
 public:
  virtual ~VideoSinkInterface() = default;
  virtual void OnFrame(const VideoFrame& frame) = 0;
};

// The caller pushes I420 frames here (any thread). Subclass it to own what
// produces the frames.
class VideoTrackSource {
 public:
  virtual ~VideoTrackSource() = default;
  void OnFrame(const VideoFrame& frame);
  // Convenience: wraps `buffer` with the current time.
  void OnFrame(std::shared_ptr<I420Buffer> buffer);
  void AddSink(VideoSinkInterface* sink);
  void RemoveSink(VideoSinkInterface* sink);
  virtual bool is_screencast() const { return false; }

 private:
  std::mutex mutex_;
  std::vector<VideoSinkInterface*> sinks_;
};

class AudioSinkInterface {
 public:
  virtual ~AudioSinkInterface() = default;
  virtual void OnData(const int16_t* audio_data,
                      int sample_rate,
                      size_t number_of_channels,
                      size_t number_of_frames) = 0;
};

// The caller pushes interleaved 16-bit PCM here (any thread; 48 kHz or any
// other rate, 1 or 2 channels).
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  void OnData(const int16_t* audio_data,
              int sample_rate,
              size_t number_of_channels,
              size_t number_of_frames);
  void AddSink(AudioSinkInterface* sink);
  void RemoveSink(AudioSinkInterface* sink);

 private:
  std::mutex mutex_;
  std::vector<AudioSinkInterface*> sinks_;
};

class MediaStreamTrack {
 public:
  static constexpr const char* kAudioKind = "audio";
  static constexpr const char* kVideoKind = "video";
  MediaStreamTrack(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
  virtual ~MediaStreamTrack() = default;
  const std::string& kind() const { return kind_; }
  const std::string& id() const { return id_; }
  bool enabled() const { return enabled_; }
  // A disabled audio track sends silence; a disabled video track sends no new frames.
  bool set_enabled(bool enable) {
    enabled_ = enable;
    return true;
  }

 private:
  std::string kind_;
  std::string id_;
  std::atomic<bool> enabled_{true};
};

class VideoTrack : public MediaStreamTrack {
 public:
  VideoTrack(std::string id, std::shared_ptr<VideoTrackSource> source)
      : MediaStreamTrack(kVideoKind, std::move(id)), source_(std::move(source)) {}
  const std::shared_ptr<VideoTrackSource>& GetSource() const { return source_; }

 private:
  std::shared_ptr<VideoTrackSource> source_;
};

class AudioTrack : public MediaStreamTrack {
 public:
  AudioTrack(std::string id, std::shared_ptr<AudioSource> source)
      : MediaStreamTrack(kAudioKind, std::move(id)), source_(std::move(source)) {}
  const std::shared_ptr<AudioSource>& GetSource() const { return source_; }

 private:
  std::shared_ptr<AudioSource> source_;
};

class RtpSender {
 public:
  virtual ~RtpSender() = default;
  virtual MediaType media_type() const = 0;
  virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
  virtual RtpParameters GetParameters() const = 0;
  virtual RTCError SetParameters(const RtpParameters& parameters) = 0;
};

class RtpTransceiver {
 public:
  virtual ~RtpTransceiver() = default;
  virtual MediaType media_type() const = 0;
  virtual std::optional<std::string> mid() const = 0;
  virtual std::shared_ptr<RtpSender> sender() const = 0;
  // Takes effect for the next offer; refused for an audio transceiver given
  // codecs that are not audio, and for codecs the factory cannot send.
  virtual RTCError SetCodecPreferences(const std::vector<RtpCodecCapability>& codecs) = 0;
  virtual std::vector<RtpCodecCapability> codec_preferences() const = 0;
};

// A track the viewer sends (its audio, if any).
class RtpReceiver {
 public:
  virtual ~RtpReceiver() = default;
  virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
};

// ---- observers -------------------------------------------------------------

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
  virtual void OnAddTrack(std::shared_ptr<RtpReceiver> /*receiver*/) {}

 protected:
  virtual ~PeerConnectionObserver() = default;
};

// Counters of one video sender (read by GetStats and by tests).
struct VideoSenderCounters {
  uint64_t frames_in = 0;
  uint64_t frames_encoded = 0;
  uint64_t key_frames_encoded = 0;
  uint64_t frames_dropped = 0;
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
  // Base limits of the rate controller (bits per second).
  RateBounds bitrate;
  // Largest RTP packet the payloaders make.
  int mtu = 1200;
  // When not empty, ICE gathers host candidates only on these addresses
  // (tests keep every packet on loopback with {"127.0.0.1"}).
  std::vector<std::string> local_addresses;
};

class PeerConnectionFactory {
 public:
  using Options = PeerConnectionFactoryOptions;

  // Checks that every engine element is there (webrtcbin, ICE, DTLS, SRTP,
  // SCTP, payloaders, Opus); nullptr when one is missing. A null signaling
  // thread means the calling thread's rtc::Thread (wrapped when needed).
  static std::shared_ptr<PeerConnectionFactory> Create(
      Thread* signaling_thread,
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
  virtual std::shared_ptr<AudioSource> CreateAudioSource() = 0;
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

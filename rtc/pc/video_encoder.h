#pragma once

// The video codec interfaces of the real-time layer. Encoders are ours (the
// software encoders here, the hardware encoders of the agent); the peer
// connection's video sender drives them the way a WebRTC video stream encoder
// does: InitEncode on the first frame and on every size change, SetRates on
// every rate change, a key frame at start and on the viewer's request.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/pc/video_frame.h"

// Result codes of every VideoEncoder operation.
#define WEBRTC_VIDEO_CODEC_TARGET_BITRATE_OVERSHOOT 5
#define WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME 4
#define WEBRTC_VIDEO_CODEC_NO_OUTPUT 1
#define WEBRTC_VIDEO_CODEC_OK 0
#define WEBRTC_VIDEO_CODEC_ERROR (-1)
#define WEBRTC_VIDEO_CODEC_MEMORY (-3)
#define WEBRTC_VIDEO_CODEC_ERR_PARAMETER (-4)
#define WEBRTC_VIDEO_CODEC_ERR_SIZE (-5)
#define WEBRTC_VIDEO_CODEC_UNINITIALIZED (-7)
#define WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE (-13)
#define WEBRTC_VIDEO_CODEC_ENCODER_FAILURE (-16)

namespace rtc {

enum VideoCodecType {
  kVideoCodecGeneric = 0,
  kVideoCodecVP8,
  kVideoCodecVP9,
  kVideoCodecAV1,
  kVideoCodecH264,
  kVideoCodecMultiplex,
};

enum class VideoCodecMode { kRealtimeVideo, kScreensharing };

enum class VideoFrameType {
  kEmptyFrame = 0,
  kAudioFrameSpeech = 1,
  kAudioFrameCN = 2,
  kVideoFrameKey = 3,
  kVideoFrameDelta = 4,
};

// Name and fmtp parameters of one video codec as the session description
// lists it ("H264" with profile-level-id and packetization-mode, "VP8").
struct SdpVideoFormat {
  using Parameters = std::map<std::string, std::string>;
  SdpVideoFormat() = default;
  explicit SdpVideoFormat(std::string n) : name(std::move(n)) {}
  SdpVideoFormat(std::string n, Parameters p) : name(std::move(n)), parameters(std::move(p)) {}
  bool operator==(const SdpVideoFormat& o) const {
    return name == o.name && parameters == o.parameters;
  }
  bool operator!=(const SdpVideoFormat& o) const { return !(*this == o); }
  std::string ToString() const;

  std::string name;
  Parameters parameters;
};

// Codec type of a format name, compared ignoring case; kVideoCodecGeneric when unknown.
VideoCodecType PayloadStringToCodecType(const std::string& name);
const char* CodecTypeToPayloadString(VideoCodecType type);

constexpr int kMaxSimulcastStreams = 3;
constexpr int kMaxSpatialLayers = 5;
constexpr int kMaxTemporalStreams = 4;

struct SimulcastStream {
  int width = 0;
  int height = 0;
  float maxFramerate = 0;
  unsigned char numberOfTemporalLayers = 1;
  unsigned int maxBitrate = 0;     // kbps
  unsigned int targetBitrate = 0;  // kbps
  unsigned int minBitrate = 0;     // kbps
  unsigned int qpMax = 0;
  bool active = true;
};

struct VideoCodecH264 {
  bool frameDroppingOn = false;
  int keyFrameInterval = 0;
  uint8_t numberOfTemporalLayers = 1;
};

struct VideoCodecVP8 {
  int numberOfTemporalLayers = 1;
  bool denoisingOn = false;
  bool automaticResizeOn = false;
  bool frameDroppingOn = false;
  int keyFrameInterval = 0;
};

// Encoder settings; bitrates in kbps, as in WebRTC.
class VideoCodec {
 public:
  VideoCodecType codecType = kVideoCodecGeneric;
  uint16_t width = 0;
  uint16_t height = 0;
  unsigned int startBitrate = 0;
  unsigned int maxBitrate = 0;
  unsigned int minBitrate = 0;
  uint32_t maxFramerate = 0;
  bool active = true;
  unsigned int qpMax = 0;
  unsigned char numberOfSimulcastStreams = 0;
  SimulcastStream simulcastStream[kMaxSimulcastStreams];
  VideoCodecMode mode = VideoCodecMode::kRealtimeVideo;
  bool expect_encode_from_texture = false;

  VideoCodecH264* H264() { return &h264_; }
  const VideoCodecH264& H264() const { return h264_; }
  VideoCodecVP8* VP8() { return &vp8_; }
  const VideoCodecVP8& VP8() const { return vp8_; }

 private:
  VideoCodecH264 h264_;
  VideoCodecVP8 vp8_;
};

// The number of simulcast streams of `codec`: at least 1, and 1 when the
// streams carry no bitrate.
struct SimulcastUtility {
  static int NumberOfSimulcastStreams(const VideoCodec& codec);
};

// Bits per second per spatial and temporal layer.
class VideoBitrateAllocation {
 public:
  bool SetBitrate(size_t spatial_index, size_t temporal_index, uint32_t bitrate_bps);
  bool HasBitrate(size_t spatial_index, size_t temporal_index) const;
  uint32_t GetBitrate(size_t spatial_index, size_t temporal_index) const;
  bool IsSpatialLayerUsed(size_t spatial_index) const;
  uint32_t GetSpatialLayerSum(size_t spatial_index) const;
  uint32_t get_sum_bps() const { return sum_; }
  uint32_t get_sum_kbps() const { return (sum_ + 500) / 1000; }
  bool operator==(const VideoBitrateAllocation& o) const { return bitrates_ == o.bitrates_; }
  bool operator!=(const VideoBitrateAllocation& o) const { return !(*this == o); }

 private:
  uint32_t sum_ = 0;
  std::array<std::array<std::optional<uint32_t>, kMaxTemporalStreams>, kMaxSpatialLayers>
      bitrates_{};
};

struct VideoBitrateAllocationParameters {
  VideoBitrateAllocationParameters(uint32_t total_bitrate_bps, double framerate)
      : total_bitrate_bps(total_bitrate_bps), framerate(framerate) {}
  uint32_t total_bitrate_bps;
  double framerate;
};

// Splits a total bitrate over the simulcast streams of a codec: for one
// stream the total clamped to [minBitrate, maxBitrate] into spatial layer 0;
// for several, streams are switched on from the lowest while the one below
// can have its target and the new one its minimum, and the rest goes to the
// highest stream on, up to its maximum. 0 gives nothing (paused).
class SimulcastRateAllocator {
 public:
  explicit SimulcastRateAllocator(const VideoCodec& codec) : codec_(codec) {}
  VideoBitrateAllocation Allocate(VideoBitrateAllocationParameters parameters);

 private:
  VideoCodec codec_;
};

struct RateControlParameters {
  RateControlParameters() = default;
  RateControlParameters(const VideoBitrateAllocation& bitrate, double framerate_fps)
      : bitrate(bitrate), framerate_fps(framerate_fps) {}
  // Target bitrate per layer.
  VideoBitrateAllocation bitrate;
  // Expected input frame rate.
  double framerate_fps = 0.0;
  // Estimated available network bandwidth (bps); 0 when unknown.
  uint32_t bandwidth_allocation_bps = 0;
};

struct CodecSpecificInfoH264 {
  int packetization_mode = 1;  // 1 = non-interleaved
  uint8_t temporal_idx = 0xff;
  bool base_layer_sync = false;
  bool idr_frame = false;
};

struct CodecSpecificInfoVP8 {
  bool nonReference = false;
  uint8_t temporalIdx = 0xff;
  bool layerSync = false;
  int8_t keyIdx = -1;
};

struct CodecSpecificInfo {
  VideoCodecType codecType = kVideoCodecGeneric;
  struct {
    CodecSpecificInfoH264 H264;
    CodecSpecificInfoVP8 VP8;
  } codecSpecific;
};

// One encoded frame: H.264 as Annex-B access units, VP8 as frames.
class EncodedImage {
 public:
  uint32_t Timestamp() const { return timestamp_rtp_; }
  void SetTimestamp(uint32_t t) { timestamp_rtp_ = t; }
  const uint8_t* data() const { return buffer_.data(); }
  uint8_t* mutable_data() { return buffer_.data(); }
  size_t size() const { return size_; }
  void set_size(size_t size) {
    if (size > buffer_.size())
      buffer_.resize(size);
    size_ = size;
  }
  size_t capacity() const { return buffer_.size(); }
  void Allocate(size_t capacity) { buffer_.resize(capacity); }
  void SetData(const uint8_t* data, size_t size) {
    buffer_.assign(data, data + size);
    size_ = size;
  }
  void Append(const uint8_t* data, size_t size) {
    if (size_ + size > buffer_.size())
      buffer_.resize(size_ + size);
    std::copy(data, data + size, buffer_.begin() + size_);
    size_ += size;
  }

  uint32_t _encodedWidth = 0;
  uint32_t _encodedHeight = 0;
  int64_t capture_time_ms_ = 0;
  VideoFrameType _frameType = VideoFrameType::kVideoFrameDelta;
  bool _completeFrame = true;
  int qp_ = -1;
  VideoCodecMode content_type_ = VideoCodecMode::kRealtimeVideo;
  int spatial_index_ = 0;

 private:
  std::vector<uint8_t> buffer_;
  size_t size_ = 0;
  uint32_t timestamp_rtp_ = 0;
};

class EncodedImageCallback {
 public:
  virtual ~EncodedImageCallback() = default;
  struct Result {
    enum Error { OK, ERROR_SEND_FAILED };
    explicit Result(Error error) : error(error) {}
    Result(Error error, uint32_t frame_id) : error(error), frame_id(frame_id) {}
    Error error;
    uint32_t frame_id = 0;
    bool drop_next_frame = false;
  };
  enum class DropReason : uint8_t { kDroppedByMediaOptimizations, kDroppedByEncoder };
  // Called on the encoder's thread for every encoded frame.
  virtual Result OnEncodedImage(const EncodedImage& encoded_image,
                                const CodecSpecificInfo* codec_specific_info) = 0;
  virtual void OnDroppedFrame(DropReason) {}
};

class FecControllerOverride {
 public:
  virtual ~FecControllerOverride() = default;
  virtual void SetFecAllowed(bool fec_allowed) = 0;
};

class VideoEncoder {
 public:
  struct QpThresholds {
    QpThresholds(int l, int h) : low(l), high(h) {}
    int low;
    int high;
  };
  struct ScalingSettings {
    struct KOff {};
    static constexpr KOff kOff = {};
    ScalingSettings(KOff) {}  // NOLINT: implicit, as in WebRTC
    ScalingSettings(int low, int high) : thresholds(QpThresholds(low, high)) {}
    ScalingSettings(int low, int high, int min_pixels)
        : thresholds(QpThresholds(low, high)), min_pixels_per_frame(min_pixels) {}
    std::optional<QpThresholds> thresholds;
    int min_pixels_per_frame = 320 * 180;
  };
  struct EncoderInfo {
    ScalingSettings scaling_settings = ScalingSettings::kOff;
    int requested_resolution_alignment = 1;
    bool supports_native_handle = false;
    std::string implementation_name = "unknown";
    bool has_trusted_rate_controller = false;
    bool is_hardware_accelerated = true;
    bool has_internal_source = false;
    bool supports_simulcast = false;
    std::string ToString() const;
  };
  struct Capabilities {
    explicit Capabilities(bool loss_notification) : loss_notification(loss_notification) {}
    bool loss_notification;
  };
  struct Settings {
    Settings(const Capabilities& capabilities, int number_of_cores, size_t max_payload_size)
        : capabilities(capabilities),
          number_of_cores(number_of_cores),
          max_payload_size(max_payload_size) {}
    Capabilities capabilities;
    int number_of_cores;
    size_t max_payload_size;
  };
  struct LossNotification {
    uint32_t timestamp_of_last_decodable = 0;
    uint32_t timestamp_of_last_received = 0;
    std::optional<bool> dependencies_of_last_received_decodable;
    std::optional<bool> last_received_decodable;
  };

  virtual ~VideoEncoder() = default;

  virtual void SetFecControllerOverride(FecControllerOverride*) {}
  // Initializes the encoder for `codec_settings`. Returns WEBRTC_VIDEO_CODEC_OK
  // or a negative code.
  virtual int32_t InitEncode(const VideoCodec* codec_settings, const Settings& settings);
  // Older form; its default maps to the form above.
  virtual int32_t InitEncode(const VideoCodec* codec_settings,
                             int32_t number_of_cores,
                             size_t max_payload_size);
  virtual int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  // Encodes `frame`; a key frame when `frame_types` asks for kVideoFrameKey.
  virtual int32_t Encode(const VideoFrame& frame,
                         const std::vector<VideoFrameType>* frame_types) = 0;
  virtual void SetRates(const RateControlParameters& parameters) = 0;
  virtual void OnPacketLossRateUpdate(float /*packet_loss_rate*/) {}
  virtual void OnRttUpdate(int64_t /*rtt_ms*/) {}
  virtual void OnLossNotification(const LossNotification&) {}
  virtual EncoderInfo GetEncoderInfo() const;
};

class VideoEncoderFactory {
 public:
  struct CodecInfo {
    bool is_hardware_accelerated = false;
    bool has_internal_source = false;
  };
  virtual ~VideoEncoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  virtual std::vector<SdpVideoFormat> GetImplementations() const { return GetSupportedFormats(); }
  virtual CodecInfo QueryVideoEncoder(const SdpVideoFormat&) const { return CodecInfo(); }
  // Called on the sender's encoder thread once the answer has fixed the codec.
  virtual std::unique_ptr<VideoEncoder> CreateVideoEncoder(const SdpVideoFormat& format) = 0;
};

// Decoding happens in the viewer; the formats only shape the offer (the codecs
// offered for a send-receive transceiver are the encoder formats that the
// decoder factory lists too).
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
};

class VideoDecoderFactory {
 public:
  virtual ~VideoDecoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  virtual std::unique_ptr<VideoDecoder> CreateVideoDecoder(const SdpVideoFormat&) {
    return nullptr;
  }
  virtual std::unique_ptr<VideoDecoder> LegacyCreateVideoDecoder(const SdpVideoFormat& format,
                                                                 const std::string&) {
    return CreateVideoDecoder(format);
  }
};

// The built-in software codecs: VP8 (libvpx), VP9 (listed only), and H.264
// (OpenH264) in four profile / packetization-mode variants.
std::unique_ptr<VideoEncoderFactory> CreateBuiltinVideoEncoderFactory();
std::unique_ptr<VideoDecoderFactory> CreateBuiltinVideoDecoderFactory();

// The software encoders themselves.
std::unique_ptr<VideoEncoder> CreateOpenH264Encoder();
std::unique_ptr<VideoEncoder> CreateVp8Encoder();
bool H264EncoderIsSupported();

}  // namespace rtc

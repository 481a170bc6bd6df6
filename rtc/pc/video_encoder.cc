#include "rtc/pc/video_encoder.h"

#include <strings.h>

#include <algorithm>
#include <sstream>

namespace rtc {

std::string SdpVideoFormat::ToString() const {
  std::ostringstream out;
  out << "Codec name: " << name << ", parameters: {";
  bool first = true;
  for (const auto& [key, value] : parameters) {
    out << (first ? " " : ", ") << key << "=" << value;
    first = false;
  }
  out << " }";
  return out.str();
}

VideoCodecType PayloadStringToCodecType(const std::string& name) {
  if (strcasecmp(name.c_str(), "VP8") == 0)
    return kVideoCodecVP8;
  if (strcasecmp(name.c_str(), "VP9") == 0)
    return kVideoCodecVP9;
  if (strcasecmp(name.c_str(), "AV1X") == 0 || strcasecmp(name.c_str(), "AV1") == 0)
    return kVideoCodecAV1;
  if (strcasecmp(name.c_str(), "H264") == 0)
    return kVideoCodecH264;
  return kVideoCodecGeneric;
}

const char* CodecTypeToPayloadString(VideoCodecType type) {
  switch (type) {
    case kVideoCodecVP8:
      return "VP8";
    case kVideoCodecVP9:
      return "VP9";
    case kVideoCodecAV1:
      return "AV1X";
    case kVideoCodecH264:
      return "H264";
    default:
      return "Generic";
  }
}

int SimulcastUtility::NumberOfSimulcastStreams(const VideoCodec& codec) {
  int streams = codec.numberOfSimulcastStreams < 1 ? 1 : codec.numberOfSimulcastStreams;
  streams = std::min(streams, kMaxSimulcastStreams);
  uint32_t simulcast_max_bitrate = 0;
  for (int i = 0; i < streams; ++i)
    simulcast_max_bitrate += codec.simulcastStream[i].maxBitrate;
  if (simulcast_max_bitrate == 0)
    streams = 1;
  return streams;
}

bool VideoBitrateAllocation::SetBitrate(size_t spatial_index,
                                        size_t temporal_index,
                                        uint32_t bitrate_bps) {
  if (spatial_index >= kMaxSpatialLayers || temporal_index >= kMaxTemporalStreams)
    return false;
  auto& slot = bitrates_[spatial_index][temporal_index];
  uint64_t new_sum = sum_ - slot.value_or(0) + static_cast<uint64_t>(bitrate_bps);
  if (new_sum > UINT32_MAX)
    return false;
  slot = bitrate_bps;
  sum_ = static_cast<uint32_t>(new_sum);
  return true;
}

bool VideoBitrateAllocation::HasBitrate(size_t spatial_index, size_t temporal_index) const {
  if (spatial_index >= kMaxSpatialLayers || temporal_index >= kMaxTemporalStreams)
    return false;
  return bitrates_[spatial_index][temporal_index].has_value();
}

uint32_t VideoBitrateAllocation::GetBitrate(size_t spatial_index, size_t temporal_index) const {
  if (spatial_index >= kMaxSpatialLayers || temporal_index >= kMaxTemporalStreams)
    return 0;
  return bitrates_[spatial_index][temporal_index].value_or(0);
}

bool VideoBitrateAllocation::IsSpatialLayerUsed(size_t spatial_index) const {
  if (spatial_index >= kMaxSpatialLayers)
    return false;
  for (const auto& b : bitrates_[spatial_index])
    if (b)
      return true;
  return false;
}

uint32_t VideoBitrateAllocation::GetSpatialLayerSum(size_t spatial_index) const {
  uint32_t sum = 0;
  for (size_t t = 0; t < kMaxTemporalStreams; ++t)
    sum += GetBitrate(spatial_index, t);
  return sum;
}

VideoBitrateAllocation SimulcastRateAllocator::Allocate(VideoBitrateAllocationParameters p) {
  VideoBitrateAllocation allocation;
  if (p.total_bitrate_bps == 0)
    return allocation;
  const int streams = SimulcastUtility::NumberOfSimulcastStreams(codec_);
  if (streams == 1) {
    uint32_t total = p.total_bitrate_bps;
    uint32_t min_bps = codec_.minBitrate * 1000;
    uint32_t max_bps = codec_.maxBitrate * 1000;
    if (max_bps > 0 && total > max_bps)
      total = max_bps;
    if (total < min_bps)
      total = min_bps;
    allocation.SetBitrate(0, 0, total);
    return allocation;
  }
  // As WebRTC does: the lowest stream always gets its minimum; a further
  // stream is switched on only when the one below can have its target and the
  // new one its minimum; what is left goes to the highest stream on, up to its
  // maximum.
  const SimulcastStream* st = codec_.simulcastStream;
  std::vector<uint32_t> rates(streams, 0);
  int64_t left = static_cast<int64_t>(p.total_bitrate_bps) - st[0].minBitrate * 1000;
  rates[0] = st[0].minBitrate * 1000;
  int top = 0;
  for (int i = 1; i < streams; ++i) {
    if (!st[i].active)
      break;
    const int64_t need = static_cast<int64_t>(st[i - 1].targetBitrate) * 1000 - rates[i - 1] +
                         st[i].minBitrate * 1000;
    if (left < need)
      break;
    left -= static_cast<int64_t>(st[i - 1].targetBitrate) * 1000 - rates[i - 1];
    rates[i - 1] = st[i - 1].targetBitrate * 1000;
    rates[i] = st[i].minBitrate * 1000;
    left -= rates[i];
    top = i;
  }
  if (left > 0) {
    const uint32_t room =
        st[top].maxBitrate * 1000 > rates[top] ? st[top].maxBitrate * 1000 - rates[top] : 0;
    rates[top] += static_cast<uint32_t>(std::min<int64_t>(left, room));
  }
  for (int i = 0; i < streams; ++i)
    if (rates[i] > 0)
      allocation.SetBitrate(i, 0, rates[i]);
  return allocation;
}

int32_t VideoEncoder::InitEncode(const VideoCodec* codec_settings, const Settings& settings) {
  return InitEncode(codec_settings, settings.number_of_cores, settings.max_payload_size);
}

int32_t VideoEncoder::InitEncode(const VideoCodec*, int32_t, size_t) {
  return WEBRTC_VIDEO_CODEC_ERROR;
}

VideoEncoder::EncoderInfo VideoEncoder::GetEncoderInfo() const {
  return EncoderInfo();
}

std::string VideoEncoder::EncoderInfo::ToString() const {
  std::ostringstream out;
  out << "EncoderInfo { implementation_name = '" << implementation_name
      << "', is_hardware_accelerated = " << is_hardware_accelerated
      << ", has_internal_source = " << has_internal_source
      << ", supports_simulcast = " << supports_simulcast << " }";
  return out.str();
}

namespace {

SdpVideoFormat H264Format(const char* profile_level_id, const char* packetization_mode) {
  return SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"},
                                 {"packetization-mode", packetization_mode},
                                 {"profile-level-id", profile_level_id}});
}

std::vector<SdpVideoFormat> BuiltinFormats() {
  std::vector<SdpVideoFormat> formats;
  formats.emplace_back("VP8");
  formats.push_back(SdpVideoFormat("VP9", {{"profile-id", "0"}}));
  if (H264EncoderIsSupported()) {
    // Level 5.1: the payloader only takes a stream whose level is at most the
    // offered one, and a 1080p game needs level 4, a 720p game at 60 fps 3.2.
    // A viewer answers with its own level (level asymmetry is allowed).
    formats.push_back(H264Format("420033", "1"));
    formats.push_back(H264Format("420033", "0"));
    formats.push_back(H264Format("42e033", "1"));
    formats.push_back(H264Format("42e033", "0"));
  }
  return formats;
}

class BuiltinVideoEncoderFactory : public VideoEncoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return BuiltinFormats(); }
  CodecInfo QueryVideoEncoder(const SdpVideoFormat&) const override { return CodecInfo(); }
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(const SdpVideoFormat& format) override {
    switch (PayloadStringToCodecType(format.name)) {
      case kVideoCodecVP8:
        return CreateVp8Encoder();
      case kVideoCodecH264:
        return CreateOpenH264Encoder();
      default:
        return nullptr;  // VP9 is listed but not built
    }
  }
};

class BuiltinVideoDecoderFactory : public VideoDecoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return BuiltinFormats(); }
};

}  // namespace

std::unique_ptr<VideoEncoderFactory> CreateBuiltinVideoEncoderFactory() {
  return std::make_unique<BuiltinVideoEncoderFactory>();
}

std::unique_ptr<VideoDecoderFactory> CreateBuiltinVideoDecoderFactory() {
  return std::make_unique<BuiltinVideoDecoderFactory>();
}

}  // namespace rtc

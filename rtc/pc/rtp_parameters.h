#pragma once

// What a sender or transceiver is told about its codecs and parameters.

#include <optional>
#include <string>
#include <vector>

#include "rtc/pc/video_encoder.h"

namespace rtc {

enum class MediaType { MEDIA_TYPE_AUDIO, MEDIA_TYPE_VIDEO, MEDIA_TYPE_DATA };

enum class DegradationPreference {
  DISABLED = 0,
  MAINTAIN_FRAMERATE,
  MAINTAIN_RESOLUTION,
  BALANCED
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

}  // namespace rtc

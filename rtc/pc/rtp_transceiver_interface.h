#pragma once

// The senders, transceivers and receivers of a peer connection, as the
// caller sees them (signaling thread).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/pc/media_stream_track.h"
#include "rtc/pc/rtc_error.h"
#include "rtc/pc/rtp_parameters.h"

namespace rtc {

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

}  // namespace rtc

#include "rtc/pc/rtp_transceiver.h"

#include <algorithm>

#include "rtc/pc/rtp_header_extensions.h"
#include "rtc/pc/video_sender.h"

namespace rtc {

GstCaps* VideoCapsFor(const std::vector<OfferedCodec>& codecs, uint32_t ssrc) {
  GstCaps* caps = gst_caps_new_empty();
  bool first = true;
  for (const OfferedCodec& c : codecs) {
    GstStructure* s = gst_structure_new(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
        PayloadStringToCodecType(c.format.name) == kVideoCodecH264 ? "H264" : "VP8", "clock-rate",
        G_TYPE_INT, 90000, "payload", G_TYPE_INT, c.payload_type, "rtcp-fb-nack", G_TYPE_BOOLEAN,
        TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE,
        nullptr);
    for (const auto& [key, value] : c.format.parameters)
      gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    if (first) {
      gst_structure_set(s, "ssrc", G_TYPE_UINT, ssrc, nullptr);  // once: one a=ssrc block
      AddVideoHeaderExtensions(s);                               // once: one a=extmap line each
    }
    first = false;
    gst_caps_append_structure(caps, s);
  }
  return caps;
}

RTCError RtpSenderImpl::SetParameters(const RtpParameters& parameters) {
  RTC_DCHECK_RUN_ON(&sequence_);
  parameters_ = parameters;
  if (video_sender_ && parameters.degradation_preference)
    video_sender_->SetDegradationPreference(*parameters.degradation_preference);
  return RTCError::OK();
}

RTCError RtpTransceiverImpl::SetCodecPreferences(const std::vector<RtpCodecCapability>& codecs) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (type_ != MediaType::MEDIA_TYPE_VIDEO) {
    for (const auto& c : codecs)
      if (c.kind != MediaType::MEDIA_TYPE_AUDIO)
        return RTCError(RTCErrorType::INVALID_MODIFICATION, "not an audio codec");
    preferences_ = codecs;
    return RTCError::OK();
  }
  std::vector<OfferedCodec> ordered;
  for (const auto& c : codecs) {
    if (c.name == "rtx" || c.name == "red" || c.name == "ulpfec")
      continue;
    auto it = std::find_if(codecs_.begin(), codecs_.end(), [&](const OfferedCodec& o) {
      return PayloadStringToCodecType(o.format.name) == PayloadStringToCodecType(c.name) &&
             o.format.parameters == c.parameters;
    });
    if (it == codecs_.end())
      return RTCError(RTCErrorType::INVALID_MODIFICATION, "codec not supported: " + c.name);
    if (std::none_of(ordered.begin(), ordered.end(),
                     [&](const OfferedCodec& o) { return o.payload_type == it->payload_type; }))
      ordered.push_back(*it);
  }
  if (ordered.empty())
    ordered = codecs_;  // an empty list restores the default
  order_ = ordered;
  preferences_ = codecs;
  ApplyToEngine();
  return RTCError::OK();
}

void RtpTransceiverImpl::ApplyToEngine() {
  GstCapsPtr caps(VideoCapsFor(offered(), ssrc_));
  g_object_set(placeholder_.get(), "caps", caps.get(), nullptr);
  g_object_set(trans_.get(), "codec-preferences", caps.get(), nullptr);
}

}  // namespace rtc

#include "common/src/stats/peer_connection_stats_reporter.h"

#include <json/value.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/src/agent_enums.h"
#include "common/src/logger.h"
#include "common/src/viewer_requests.h"
#include "platform/json/json_text.h"

namespace vesk {

namespace {

// The member as text, the way every figure is read: strings as they are,
// numbers and booleans in their JSON spelling, null as an empty text.
// Missing members, arrays and objects give nothing.
std::optional<std::string> MemberText(const Json::Value& object, const char* name) {
  const Json::Value* value = object.find(name, name + std::char_traits<char>::length(name));
  if (!value || value->isArray() || value->isObject())
    return std::nullopt;
  return value->asString();
}

// Overwrites `out` when the member is there (the last object of a kind wins).
void Read(const Json::Value& object, const char* name, std::optional<std::string>* out) {
  if (std::optional<std::string> text = MemberText(object, name))
    *out = std::move(text);
}
void Read(const Json::Value& object, const char* name, std::string* out) {
  if (std::optional<std::string> text = MemberText(object, name))
    *out = std::move(*text);
}

// Leading number of a text, 0 when there is none.
double TextToNumber(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

// Truncated towards zero, within the 32-bit range; 0 for a non-finite value
// (the conversion of such a value would be undefined).
int32_t ToInt32(double value) {
  if (!std::isfinite(value))
    return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

float FiniteOrZero(float value) {
  return std::isfinite(value) ? value : 0.0f;
}

// Milliseconds per item of a total in seconds over a count: WebRTC's totals
// divided by its counts, so averages over the whole stream. No items yet (or
// a count that is not a number) gives 0, which no threshold exceeds.
float PerItemMs(const std::string& total_seconds, const std::string& count_text) {
  const double count = std::trunc(TextToNumber(count_text));
  if (!(count >= 1.0))
    return 0.0f;
  const float total = static_cast<float>(TextToNumber(total_seconds));
  return FiniteOrZero(total / static_cast<float>(count) * 1000.0f);
}

// The figures read from one report.
struct Figures {
  std::optional<std::string> total_encode_time;
  std::optional<std::string> frames_encoded;
  std::optional<std::string> total_packet_send_delay;
  std::optional<std::string> packets_sent;
  std::optional<std::string> quality_limitation_reason;
  std::optional<std::string> resolution_changes;
  std::optional<std::string> frames_per_second;
  std::optional<std::string> frame_width;
  std::optional<std::string> frame_height;
  std::optional<std::string> round_trip_time;
  std::string encoder_implementation;
  std::string pair_state;
  std::string selected_remote_candidate;
  std::string remote_candidate_id;
  std::string candidate_type;

  bool complete() const {
    return total_encode_time && frames_encoded && total_packet_send_delay && packets_sent &&
           quality_limitation_reason && resolution_changes && frames_per_second && frame_width &&
           frame_height && round_trip_time;
  }
};

rtc::BitrateSettings Limits(int min_bps, int start_bps, int max_bps) {
  rtc::BitrateSettings settings;
  settings.min_bitrate_bps = min_bps;
  settings.start_bitrate_bps = start_bps;
  settings.max_bitrate_bps = max_bps;
  return settings;
}

}  // namespace

rtc::BitrateSettings RelayedBitrateLimits(int32_t view_type) {
  return view_type == VESK_VIEW_TYPE_WEB ? Limits(4608000, 5632000, 10240000)
                                         : Limits(512000, 1024000, 1536000);
}

rtc::BitrateSettings DirectBitrateLimits(int32_t view_type) {
  return view_type == VESK_VIEW_TYPE_WEB ? Limits(4608000, 5632000, 10240000)
                                         : Limits(512000, 1024000, 4608000);
}

PeerConnectionStatsReporter::PeerConnectionStatsReporter(StatsHost* host) : host_(host) {}

void PeerConnectionStatsReporter::Report(const std::shared_ptr<const rtc::RTCStatsReport>& report) {
  if (!report || !host_)
    return;
  Figures f;
  // In id order, so candidate pairs come before the candidates they name.
  for (const auto& entry : *report) {
    const std::string json = entry.second.ToJson();
    Json::Value object;
    std::string errors;
    if (!platform::ParseJson(json, &object, &errors)) {
      LOG_MAIN << "Error: OnStatsDelivered parsing error\n" << errors;
      return;
    }
    if (!object.isObject())
      continue;
    const std::string type = MemberText(object, "type").value_or("");
    const bool video = MemberText(object, "kind").value_or("") == "video";
    if (type == "outbound-rtp" && video) {
      Read(object, "totalEncodeTime", &f.total_encode_time);
      Read(object, "framesEncoded", &f.frames_encoded);
      Read(object, "totalPacketSendDelay", &f.total_packet_send_delay);
      Read(object, "packetsSent", &f.packets_sent);
      Read(object, "qualityLimitationReason", &f.quality_limitation_reason);
      Read(object, "qualityLimitationResolutionChanges", &f.resolution_changes);
      Read(object, "encoderImplementation", &f.encoder_implementation);
    } else if (type == "media-source" && video) {
      Read(object, "framesPerSecond", &f.frames_per_second);
    } else if (type == "track" && video) {
      Read(object, "frameWidth", &f.frame_width);
      Read(object, "frameHeight", &f.frame_height);
    } else if (type == "remote-inbound-rtp" && video) {
      Read(object, "roundTripTime", &f.round_trip_time);
    } else if (type == "candidate-pair") {
      // The last succeeded pair wins; the peer connection lists only the
      // selected pair, so this is the selected one.
      Read(object, "state", &f.pair_state);
      if (f.pair_state == "succeeded")
        Read(object, "remoteCandidateId", &f.selected_remote_candidate);
    } else if (type == "remote-candidate") {
      Read(object, "id", &f.remote_candidate_id);
      if (!f.selected_remote_candidate.empty() &&
          f.remote_candidate_id == f.selected_remote_candidate) {
        Read(object, "candidateType", &f.candidate_type);
        ApplyConnectionType(f.candidate_type);
      }
    }
  }
  if (!f.complete())
    return;  // a figure not reported yet (no receiver report before the first RTT)

  StatsSnapshot& s = host_->stats_snapshot();
  s.encode_time_ms = PerItemMs(*f.total_encode_time, *f.frames_encoded);
  s.packet_send_delay_ms = ToInt32(PerItemMs(*f.total_packet_send_delay, *f.packets_sent));
  s.round_trip_time_ms =
      FiniteOrZero(static_cast<float>(TextToNumber(*f.round_trip_time)) * 1000.0f);
  s.frame_width = ToInt32(TextToNumber(*f.frame_width));
  s.frame_height = ToInt32(TextToNumber(*f.frame_height));
  s.frame_rate = ToInt32(TextToNumber(*f.frames_per_second));
  s.quality_limitation_reason = *f.quality_limitation_reason;
  s.resolution_changes = ToInt32(TextToNumber(*f.resolution_changes));
  host_->SendStatsLog();
}

void PeerConnectionStatsReporter::ApplyConnectionType(const std::string& candidate_type) {
  // Limits are set when the connection turns out relayed or direct (a change
  // of mode) and then left alone: setting "no limits" on every later report
  // would lift them again ten seconds after they were set.
  std::optional<rtc::BitrateSettings> chosen;
  if (candidate_type == "relay") {
    if (mode_ == kModeRelayed)
      return;
    host_->set_direct_connection(false);
    mode_ = kModeRelayed;
    chosen = RelayedBitrateLimits(host_->view_type());
  } else {
    if (mode_ == kModeDirect)
      return;
    host_->set_direct_connection(true);
    mode_ = kModeDirect;
    if (GetViewerRequests().resolution_level.load() == 1)
      chosen = DirectBitrateLimits(host_->view_type());
  }
  // A direct connection at another quality level sets no limits, which also
  // lifts a relay cap set before.
  host_->SetBitrateLocked(chosen.value_or(rtc::BitrateSettings()));
}

}  // namespace vesk

#include "rtc/pc/stats_conversion.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/webrtc/webrtc.h>

#include <cctype>
#include <optional>
#include <vector>

#include "platform/base/scoped_ptr.h"

namespace rtc {
namespace {

const char* StatsTypeName(int type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC:
      return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP:
      return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC:
      return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION:
      return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL:
      return "data-channel";
    case GST_WEBRTC_STATS_STREAM:
      return "stream";
    case GST_WEBRTC_STATS_TRANSPORT:
      return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE:
      return "certificate";
    default:
      return "unknown";
  }
}

std::optional<Json::Value> GValueToJson(const GValue* v) {
  switch (G_VALUE_TYPE(v)) {
    case G_TYPE_INT:
      return Json::Value(g_value_get_int(v));
    case G_TYPE_UINT:
      return Json::Value(g_value_get_uint(v));
    case G_TYPE_INT64:
      return Json::Value(static_cast<Json::Int64>(g_value_get_int64(v)));
    case G_TYPE_UINT64:
      return Json::Value(static_cast<Json::UInt64>(g_value_get_uint64(v)));
    case G_TYPE_DOUBLE:
      return Json::Value(g_value_get_double(v));
    case G_TYPE_FLOAT:
      return Json::Value(static_cast<double>(g_value_get_float(v)));
    case G_TYPE_BOOLEAN:
      return Json::Value(static_cast<bool>(g_value_get_boolean(v)));
    case G_TYPE_STRING: {
      const char* s = g_value_get_string(v);
      return Json::Value(s ? s : "");
    }
    default:
      if (G_VALUE_HOLDS_ENUM(v)) {
        const vesk::platform::ScopedPtr<GEnumClass, g_type_class_unref> klass(
            G_ENUM_CLASS(g_type_class_ref(G_VALUE_TYPE(v))));
        const GEnumValue* ev = g_enum_get_value(klass.get(), g_value_get_enum(v));
        return Json::Value(ev ? ev->value_nick : "");
      }
      return std::nullopt;
  }
}

std::string Capitalized(std::string kind) {
  if (!kind.empty())
    kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  return kind;
}

}  // namespace

std::shared_ptr<RTCStatsReport> ConvertStats(const GstStructure* reply,
                                             const std::map<uint32_t, std::string>& kinds) {
  const int64_t now_us = static_cast<int64_t>(g_get_real_time());
  auto report = std::make_shared<RTCStatsReport>(now_us);
  if (!reply)
    return report;
  struct Raw {
    std::string old_id;
    std::string type;
    double timestamp_ms = 0;
    Json::Value members{Json::objectValue};
  };
  std::vector<Raw> raws;
  const int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!GST_VALUE_HOLDS_STRUCTURE(v))
      continue;
    const GstStructure* s = gst_value_get_structure(v);
    Raw raw;
    GstWebRTCStatsType type;
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
      continue;
    raw.type = StatsTypeName(type);
    const char* id = gst_structure_get_string(s, "id");
    raw.old_id = id ? id : gst_structure_nth_field_name(reply, i);
    gst_structure_get_double(s, "timestamp", &raw.timestamp_ms);
    const int m = gst_structure_n_fields(s);
    for (int j = 0; j < m; ++j) {
      const char* name = gst_structure_nth_field_name(s, j);
      std::string key = name;
      if (key == "type" || key == "id" || key == "timestamp" || key.rfind("gst-", 0) == 0)
        continue;
      if (auto value = GValueToJson(gst_structure_get_value(s, name)))
        raw.members[HyphenToCamel(key)] = *value;
    }
    // The engine's kind is unreliable; our own streams are known by ssrc.
    if (raw.members.isMember("ssrc") && raw.members["ssrc"].isIntegral()) {
      auto it = kinds.find(raw.members["ssrc"].asUInt());
      if (it != kinds.end() && raw.type != "codec") {
        raw.members["kind"] = it->second;
        raw.members["mediaType"] = it->second;
      }
    }
    if (raw.type == "local-candidate" || raw.type == "remote-candidate") {
      if (raw.old_id.find("candidate-local") != std::string::npos)
        raw.type = "local-candidate";
      else if (raw.old_id.find("candidate-remote") != std::string::npos)
        raw.type = "remote-candidate";
    }
    raws.push_back(std::move(raw));
  }
  std::map<std::string, std::string> ids;
  for (const Raw& raw : raws) {
    std::string kind = raw.members.get("kind", "").asString();
    std::string ssrc = raw.members.isMember("ssrc") ? raw.members["ssrc"].asString() : "";
    std::string id;
    if (raw.type == "outbound-rtp" && !ssrc.empty())
      id = "RTCOutboundRTP" + Capitalized(kind) + "Stream_" + ssrc;
    else if (raw.type == "inbound-rtp" && !ssrc.empty())
      id = "RTCInboundRTP" + Capitalized(kind) + "Stream_" + ssrc;
    else if (raw.type == "remote-inbound-rtp" && !ssrc.empty())
      id = "RTCRemoteInboundRtp" + Capitalized(kind) + "Stream_" + ssrc;
    else if (raw.type == "remote-outbound-rtp" && !ssrc.empty())
      id = "RTCRemoteOutboundRTP" + Capitalized(kind) + "Stream_" + ssrc;
    else if (raw.type == "codec")
      id = "RTCCodec_" + raw.old_id;
    else if (raw.type == "transport")
      id = "RTCTransport_" + raw.old_id;
    else if (raw.type == "candidate-pair")
      id = "RTCIceCandidatePair_" + raw.members.get("localCandidateId", "").asString() + "_" +
           raw.members.get("remoteCandidateId", "").asString();
    else if (raw.type == "local-candidate" || raw.type == "remote-candidate")
      id = "RTCIceCandidate_" + raw.old_id;
    else if (raw.type == "peer-connection")
      id = "RTCPeerConnection";
    else
      id = "RTC_" + raw.type + "_" + raw.old_id;
    ids[raw.old_id] = id;
  }
  for (Raw& raw : raws) {
    for (const auto& name : raw.members.getMemberNames()) {
      if (name.size() > 2 && name.compare(name.size() - 2, 2, "Id") == 0 &&
          raw.members[name].isString()) {
        auto it = ids.find(raw.members[name].asString());
        if (it != ids.end())
          raw.members[name] = it->second;
      }
    }
    if (raw.type == "candidate-pair") {
      // The engine reports only the selected pair.
      raw.members["state"] = "succeeded";
      raw.members["nominated"] = true;
    }
    RTCStats stats(ids[raw.old_id], raw.type,
                   raw.timestamp_ms > 0 ? static_cast<int64_t>(raw.timestamp_ms * 1000) : now_us);
    stats.members() = raw.members;
    report->Add(std::move(stats));
  }
  return report;
}

}  // namespace rtc

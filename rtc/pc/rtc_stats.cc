#include "rtc/pc/rtc_stats.h"

#include <json/writer.h>

#include <cctype>

namespace rtc {

const Json::Value* RTCStats::Get(const std::string& name) const {
  return members_.find(name.data(), name.data() + name.size());
}

std::string RTCStats::ToJson() const {
  Json::Value root(Json::objectValue);
  root["type"] = type_;
  root["id"] = id_;
  root["timestamp"] = static_cast<Json::Int64>(timestamp_us_);
  for (const auto& name : members_.getMemberNames())
    root[name] = members_[name];
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, root);
}

RTCStats& RTCStatsReport::Add(RTCStats stats) {
  std::string id = stats.id();
  auto it = stats_.find(id);
  if (it != stats_.end()) {
    it->second = std::move(stats);
    return it->second;
  }
  return stats_.emplace(id, std::move(stats)).first->second;
}

const RTCStats* RTCStatsReport::Get(const std::string& id) const {
  auto it = stats_.find(id);
  return it == stats_.end() ? nullptr : &it->second;
}

RTCStats* RTCStatsReport::GetMutable(const std::string& id) {
  auto it = stats_.find(id);
  return it == stats_.end() ? nullptr : &it->second;
}

std::string RTCStatsReport::ToJson() const {
  std::string out = "[";
  bool first = true;
  for (const auto& [id, stats] : stats_) {
    if (!first)
      out += ",";
    out += stats.ToJson();
    first = false;
  }
  out += "]";
  return out;
}

std::string HyphenToCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace rtc

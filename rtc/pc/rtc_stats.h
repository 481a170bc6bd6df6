#pragma once

// A statistics report under the RTCStats names the reporters read: objects
// sorted by id (libwebrtc-style ids, so candidate pairs sort before
// candidates), camelCase member names, microsecond timestamps.

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace rtc {

class RTCStats {
 public:
  RTCStats(std::string id, std::string type, int64_t timestamp_us)
      : id_(std::move(id)), type_(std::move(type)), timestamp_us_(timestamp_us) {}
  const std::string& id() const { return id_; }
  const std::string& type() const { return type_; }
  void set_type(std::string type) { type_ = std::move(type); }
  int64_t timestamp_us() const { return timestamp_us_; }
  // Members other than id, type and timestamp.
  Json::Value& members() { return members_; }
  const Json::Value& members() const { return members_; }
  const Json::Value* Get(const std::string& name) const;
  // {"type":..., "id":..., "timestamp":..., members...} on one line.
  std::string ToJson() const;

 private:
  std::string id_;
  std::string type_;
  int64_t timestamp_us_;
  Json::Value members_{Json::objectValue};
};

class RTCStatsReport {
 public:
  using Map = std::map<std::string, RTCStats>;
  explicit RTCStatsReport(int64_t timestamp_us) : timestamp_us_(timestamp_us) {}
  int64_t timestamp_us() const { return timestamp_us_; }
  // Adds or replaces the object with that id.
  RTCStats& Add(RTCStats stats);
  const RTCStats* Get(const std::string& id) const;
  RTCStats* GetMutable(const std::string& id);
  size_t size() const { return stats_.size(); }
  Map::const_iterator begin() const { return stats_.begin(); }
  Map::const_iterator end() const { return stats_.end(); }
  // "[" + each object's JSON joined by "," + "]".
  std::string ToJson() const;

 private:
  int64_t timestamp_us_;
  Map stats_;
};

class RTCStatsCollectorCallback {
 public:
  virtual ~RTCStatsCollectorCallback() = default;
  // Delivered on the peer connection's signaling thread.
  virtual void OnStatsDelivered(const std::shared_ptr<const RTCStatsReport>& report) = 0;
};

// "packets-sent" → "packetsSent".
std::string HyphenToCamel(const std::string& name);

}  // namespace rtc

#pragma once

// What the statistics reporters need of their Conductor. The Conductor
// implements it; every call comes on the UI thread.

#include <cstdint>
#include <string>

#include "rtc/pc/rate_controller.h"

namespace vesk {

// Figures of the video stream kept for the gateway's quality reports; the
// numbers start at 0 and the text empty.
struct StatsSnapshot {
  int32_t packet_send_delay_ms = 0;  // per packet
  float encode_time_ms = 0;          // per frame
  float round_trip_time_ms = 0;
  int32_t resolution_changes = 0;  // quality-limitation resolution changes
  int32_t frame_rate = 0;          // of the video source
  int32_t frame_width = 0;         // of the sent track
  int32_t frame_height = 0;
  uint32_t report_count = 0;              // quality passes made by the signaling client
  std::string quality_limitation_reason;  // "none", "cpu", "bandwidth", "other"
};

class StatsHost {
 public:
  // The viewer's VESK_VIEW_TYPE.
  virtual int32_t view_type() const = 0;
  virtual StatsSnapshot& stats_snapshot() = 0;
  // False once the selected connection is found relayed, true once direct.
  virtual void set_direct_connection(bool direct) = 0;
  // Takes the Conductor's mutex and, when a peer connection exists, sets
  // its bitrate limits (fields left empty: no limit).
  virtual void SetBitrateLocked(const rtc::BitrateSettings& settings) = 0;
  // Has the signaling client send the quality reports for this Conductor.
  virtual void SendStatsLog() = 0;

 protected:
  virtual ~StatsHost() = default;
};

}  // namespace vesk

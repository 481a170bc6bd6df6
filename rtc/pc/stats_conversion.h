#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "rtc/pc/rtc_stats.h"

namespace rtc {

// Builds the report from the engine's statistics: libwebrtc-style ids (and
// references), camelCase names, microsecond timestamps, candidate types taken
// from their ids (the engine labels local and remote the other way round).
// `kinds` names our own streams by ssrc ("audio", "video"). A null reply
// gives a report without objects.
std::shared_ptr<RTCStatsReport> ConvertStats(const GstStructure* reply,
                                             const std::map<uint32_t, std::string>& kinds);

}  // namespace rtc

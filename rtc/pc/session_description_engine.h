#pragma once

// The session description helpers that read the engine's own parse of a
// description (kept apart so that the interface headers need no GStreamer).

#include <gst/sdp/sdp.h>

#include <vector>

#include "rtc/pc/session_description.h"

namespace rtc {

// The media sections of a description the engine has parsed.
std::vector<SdpMediaSection> MediaSectionsOf(const GstSDPMessage* sdp);

}  // namespace rtc

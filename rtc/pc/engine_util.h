#pragma once

// Engine helpers shared with the in-process test viewer.

#include <gst/gst.h>

#include <string>
#include <vector>

namespace rtc {

// Sets up the ICE agent of `webrtcbin`: keepalives as connectivity checks,
// and host candidates only on `addresses` when the list is not empty.
bool ConfigureIceAgent(GstElement* webrtcbin, const std::vector<std::string>& addresses);

}  // namespace rtc

#pragma once

// Engine helpers shared with the in-process test viewer.

#include <gst/gst.h>

#include <string>
#include <vector>

namespace rtc {

// Makes the ICE agent of `webrtcbin` gather host candidates only on
// `addresses` (nothing changes when the list is empty).
bool RestrictLocalAddresses(GstElement* webrtcbin, const std::vector<std::string>& addresses);

}  // namespace rtc

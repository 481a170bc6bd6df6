#pragma once

// Set-up shared by the test peers on a webrtcbin of their own (the viewer
// stand-in and the benchmark's plain pipeline), apart from the product's.

#include <gst/gst.h>

#include <string>
#include <vector>

namespace vesk::viewer {

// Host candidates only on `addresses` (loopback keeps tests on the machine).
// False when the engine has no ICE agent to set.
bool GatherOnlyOn(GstElement* webrtcbin, const std::vector<std::string>& addresses);

// Nobody reads the pipeline's bus: its messages are dropped (and freed) as
// they come.
void DropBusMessages(GstElement* pipeline);

}  // namespace vesk::viewer

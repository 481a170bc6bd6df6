#pragma once

// The encoder choices of one peer connection, filled by the Conductor when it
// builds its encoder factory. The factory keeps a copy and gives every
// encoder adapter its own copy.

#include <cstdint>

namespace vesk {

struct AgentSettings;
struct ViewerRequests;

// DXGI_FORMAT_R8G8B8A8_UNORM: the frames the NVENC encoder is fed.
inline constexpr int kDefaultInputTextureFormat = 28;
// VeskDegradationPreference value that keeps the resolution.
inline constexpr int kMaintainResolutionPreference = 2;

struct EncoderSwitches {
  // VeskEnableHardwareEncoding or the viewer's request for hardware encoding.
  // An adapter clears its own copy once it settles on a software encoder.
  bool hardware_wanted = false;
  // False when VeskDegradationPreference keeps the resolution (2); handed to
  // the hardware encoders as their enable-resize switch.
  bool resize_allowed = true;
  bool nvenc_enabled = false;  // VeskEnableNvEnc
  bool qsv_enabled = false;    // VeskEnableQsvEnc
  bool h265_enabled = false;   // VeskEnableH265
  // DXGI format number of the NVENC input texture; for NVENC only.
  int input_texture_format = kDefaultInputTextureFormat;
};

// The switches for a new peer connection from the settings and the viewers'
// process-wide requests.
EncoderSwitches MakeEncoderSwitches(const AgentSettings& settings, const ViewerRequests& requests);

}  // namespace vesk

namespace webrtc {
using vesk::EncoderSwitches;
}  // namespace webrtc

#include <array>
#include <string>

#include "common/src/config_values.h"
#include "common/src/encoder/encoder_switches.h"
#include "common/src/encoder/hardware_encoder.h"
#include "common/src/viewer_requests.h"

namespace vesk {

namespace {

struct ImplementationEntry {
  const char* name;
  int codec_type;    // 0 VP8, 1 H.264, 2 H.265
  int encoder_type;  // 0 libvpx, 1 OpenH264, 2 NVENC, 3 Quick Sync
};

// "nvenc_hevc" and "qsv_hevc" name no encoder of ours; they stay for the
// numbers the gateway knows.
constexpr std::array<ImplementationEntry, 6> kImplementations = {{
    {"libvpx", 0, 0},
    {"OpenH264", 1, 1},
    {"nvenc_h264", 1, 2},
    {"nvenc_hevc", 2, 2},
    {"qsv_h264", 1, 3},
    {"qsv_hevc", 2, 3},
}};

const ImplementationEntry* FindImplementation(const std::string& name) {
  for (const ImplementationEntry& entry : kImplementations)
    if (name == entry.name)
      return &entry;
  return nullptr;
}

}  // namespace

int ImplementationEncoderType(const std::string& implementation_name) {
  const ImplementationEntry* entry = FindImplementation(implementation_name);
  return entry ? entry->encoder_type : -1;
}

int ImplementationCodecType(const std::string& implementation_name) {
  const ImplementationEntry* entry = FindImplementation(implementation_name);
  return entry ? entry->codec_type : -1;
}

EncoderSwitches MakeEncoderSwitches(const AgentSettings& settings, const ViewerRequests& requests) {
  EncoderSwitches switches;
  switches.hardware_wanted = settings.enable_hardware_encoding || requests.hardware_encoding.load();
  switches.resize_allowed = settings.degradation_preference != kMaintainResolutionPreference;
  switches.nvenc_enabled = settings.enable_nvenc;
  switches.qsv_enabled = settings.enable_qsvenc;
  switches.h265_enabled = settings.enable_h265;
  switches.input_texture_format = kDefaultInputTextureFormat;
  return switches;
}

}  // namespace vesk

#pragma once

// Test fake of the NVIDIA runtime: a shared library that stands in for
// "libnvidia-encode.so.1" (NvEncodeAPICreateInstance and
// NvEncodeAPIGetMaxSupportedVersion, with a function table behind the real
// API types) and for "libcuda.so.1" (the context calls). Its sessions keep
// their input in memory, encode it with OpenH264 (so the output decodes),
// and record what they were asked. Tests link it and load it by its path
// too; both give the same state.

#include <ffnvcodec/nvEncodeAPI.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace vesk::fake {

struct NvencState {
  // Answers.
  uint32_t max_version = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;
  NVENCSTATUS max_version_status = NV_ENC_SUCCESS;
  int cu_init_result = 0;
  // The next results of an API function, by its name ("nvEncEncodePicture");
  // an empty queue means success.
  std::map<std::string, std::deque<NVENCSTATUS>> failures;
  // The next encodes' output instead of OpenH264's; an empty entry is no
  // output (the encoder wants more input).
  std::deque<std::vector<uint8_t>> scripted_output;
  // nvEncLockInputBuffer answers success without memory.
  bool lock_without_memory = false;
  // Sessions open at once (failed opens not yet destroyed among them) before
  // the driver refuses the next; 0: no limit.
  int session_limit = 3;

  // Records.
  int version_calls = 0;
  int instance_calls = 0;
  int cu_contexts = 0;
  int cu_contexts_destroyed = 0;
  std::string cu_bus_id;
  int sessions_opened = 0;
  int sessions_destroyed = 0;
  GUID preset_asked{};
  std::vector<NV_ENC_INITIALIZE_PARAMS> inits;
  std::vector<NV_ENC_CONFIG> init_configs;
  std::vector<NV_ENC_RECONFIGURE_PARAMS> reconfigures;
  std::vector<NV_ENC_CONFIG> reconfigure_configs;
  uint32_t input_width = 0;  // of the last input buffer made
  uint32_t input_height = 0;
  std::vector<uint32_t> pic_flags;  // per encoded picture
  std::vector<std::pair<uint32_t, uint32_t>> pic_sizes;
  std::vector<bool> idr_output;     // per picture with output: an IDR was made
  std::vector<uint8_t> last_input;  // the input buffer's bytes at the last encode
  uint32_t last_pitch = 0;
};

NvencState& GetNvencState();
void ResetNvencState();

}  // namespace vesk::fake

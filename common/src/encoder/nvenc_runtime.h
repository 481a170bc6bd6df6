#pragma once

// The NVENC runtime of the installed driver, "libnvidia-encode.so.1", loaded
// through the system's library search on first use and kept loaded, and its
// two entry points. The encoder sessions use only the function table it
// fills.

#include <ffnvcodec/nvEncodeAPI.h>

#include <mutex>
#include <string>

namespace vesk {

class NvencRuntime {
 public:
  static NvencRuntime& Get();

  // Loads the library once; false when it is not there.
  bool Load();
  NVENCSTATUS GetMaxSupportedVersion(uint32_t* version);
  NVENCSTATUS CreateInstance(NV_ENCODE_API_FUNCTION_LIST* functions);

  // Tests: load this file instead, and forget what was loaded.
  void SetLibraryForTesting(std::string path);

 private:
  NvencRuntime() = default;
  using GetMaxVersionFn = NVENCSTATUS(NVENCAPI*)(uint32_t*);
  using CreateInstanceFn = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

  std::mutex mutex_;
  std::string path_;
  bool tried_ = false;
  GetMaxVersionFn get_max_version_ = nullptr;
  CreateInstanceFn create_instance_ = nullptr;
};

// The API version of our header: (major << 4) | minor.
inline constexpr uint32_t kNvencRequiredVersion =
    (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

}  // namespace vesk

#pragma once

// The NVENC runtime of the installed driver, "libnvidia-encode.so.1", loaded
// through the system's library search on first use and kept loaded, and its
// two entry points. The encoder sessions use only the function table it
// fills.

#include <ffnvcodec/nvEncodeAPI.h>

#include <string>

#include "platform/base/mutex.h"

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
  bool LoadLocked() RTC_REQUIRES(mutex_);
  using GetMaxVersionFn = NVENCSTATUS(NVENCAPI*)(uint32_t*);
  using CreateInstanceFn = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);

  platform::Mutex mutex_;
  std::string path_ RTC_GUARDED_BY(mutex_);
  bool tried_ RTC_GUARDED_BY(mutex_) = false;
  GetMaxVersionFn get_max_version_ RTC_GUARDED_BY(mutex_) = nullptr;
  CreateInstanceFn create_instance_ RTC_GUARDED_BY(mutex_) = nullptr;
};

// The API version of our header: (major << 4) | minor.
inline constexpr uint32_t kNvencRequiredVersion =
    (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

}  // namespace vesk

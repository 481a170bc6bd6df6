#include "common/src/encoder/nvenc_runtime.h"

#include <dlfcn.h>

#include "platform/base/mutex.h"

namespace vesk {

namespace {
constexpr char kNvencLibrary[] = "libnvidia-encode.so.1";
}  // namespace

NvencRuntime& NvencRuntime::Get() {
  static NvencRuntime* const runtime = new NvencRuntime();
  return *runtime;
}

bool NvencRuntime::Load() {
  platform::MutexLock lock(&mutex_);
  return LoadLocked();
}

bool NvencRuntime::LoadLocked() {
  if (!tried_) {
    tried_ = true;
    // By its system name only: never from the working folder.
    const std::string path = path_.empty() ? kNvencLibrary : path_;
    if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      get_max_version_ =
          reinterpret_cast<GetMaxVersionFn>(dlsym(library, "NvEncodeAPIGetMaxSupportedVersion"));
      create_instance_ =
          reinterpret_cast<CreateInstanceFn>(dlsym(library, "NvEncodeAPICreateInstance"));
    }
  }
  return get_max_version_ && create_instance_;
}

// The entry points are read under the lock and called without it.
NVENCSTATUS NvencRuntime::GetMaxSupportedVersion(uint32_t* version) {
  GetMaxVersionFn get_max_version = nullptr;
  {
    platform::MutexLock lock(&mutex_);
    if (LoadLocked())
      get_max_version = get_max_version_;
  }
  return get_max_version ? get_max_version(version) : NV_ENC_ERR_NO_ENCODE_DEVICE;
}

NVENCSTATUS NvencRuntime::CreateInstance(NV_ENCODE_API_FUNCTION_LIST* functions) {
  CreateInstanceFn create_instance = nullptr;
  {
    platform::MutexLock lock(&mutex_);
    if (LoadLocked())
      create_instance = create_instance_;
  }
  return create_instance ? create_instance(functions) : NV_ENC_ERR_NO_ENCODE_DEVICE;
}

void NvencRuntime::SetLibraryForTesting(std::string path) {
  platform::MutexLock lock(&mutex_);
  path_ = std::move(path);
  tried_ = false;
  get_max_version_ = nullptr;
  create_instance_ = nullptr;
}

}  // namespace vesk

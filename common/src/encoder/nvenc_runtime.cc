#include "common/src/encoder/nvenc_runtime.h"

#include <dlfcn.h>

namespace vesk {

namespace {
constexpr char kNvencLibrary[] = "libnvidia-encode.so.1";
}  // namespace

NvencRuntime& NvencRuntime::Get() {
  static NvencRuntime* const runtime = new NvencRuntime();
  return *runtime;
}

bool NvencRuntime::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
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

NVENCSTATUS NvencRuntime::GetMaxSupportedVersion(uint32_t* version) {
  if (!Load())
    return NV_ENC_ERR_NO_ENCODE_DEVICE;
  return get_max_version_(version);
}

NVENCSTATUS NvencRuntime::CreateInstance(NV_ENCODE_API_FUNCTION_LIST* functions) {
  if (!Load())
    return NV_ENC_ERR_NO_ENCODE_DEVICE;
  return create_instance_(functions);
}

void NvencRuntime::SetLibraryForTesting(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = std::move(path);
  tried_ = false;
  get_max_version_ = nullptr;
  create_instance_ = nullptr;
}

}  // namespace vesk

#include "common/src/encoder/gpu_device.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/src/encoder/encoder_enums.h"
#include "common/src/logger.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"

namespace vesk {

namespace {

constexpr char kCudaLibrary[] = "libcuda.so.1";

struct DeviceState {
  platform::Mutex mutex;
  std::string sysfs_root RTC_GUARDED_BY(mutex);
  GpuDeviceOpener opener RTC_GUARDED_BY(mutex);
  std::string cuda_library RTC_GUARDED_BY(mutex);
};

DeviceState& State() {
  static DeviceState* const state = new DeviceState();
  return *state;
}

uint32_t ReadHex(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  in >> text;
  try {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  } catch (...) {
    return 0;
  }
}

std::string Hex4(uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04x", value & 0xFFFF);
  return text;
}

// ---- CUDA (NVIDIA) ----------------------------------------------------------

using CUresult = int;
using CUdevice = int;
using CUcontext = void*;
using CuInit = CUresult (*)(unsigned int);
using CuDeviceGetByPCIBusId = CUresult (*)(CUdevice*, const char*);
using CuCtxCreate = CUresult (*)(CUcontext*, unsigned int, CUdevice);
using CuCtxDestroy = CUresult (*)(CUcontext);
using CuCtxPopCurrent = CUresult (*)(CUcontext*);

// The CUDA driver's entry points, loaded once and kept.
struct CudaApi {
  CuInit init = nullptr;
  CuDeviceGetByPCIBusId device_by_bus = nullptr;
  CuCtxCreate ctx_create = nullptr;
  CuCtxDestroy ctx_destroy = nullptr;
  CuCtxPopCurrent ctx_pop = nullptr;
  bool ok() const { return init && device_by_bus && ctx_create && ctx_destroy && ctx_pop; }
};

const CudaApi* LoadCuda() {
  static platform::Mutex mutex;
  static std::map<std::string, CudaApi>* const loaded RTC_PT_GUARDED_BY(mutex) =
      new std::map<std::string, CudaApi>();
  std::string path;
  {
    DeviceState& s = State();
    platform::MutexLock lock(&s.mutex);
    path = s.cuda_library.empty() ? kCudaLibrary : s.cuda_library;
  }
  platform::MutexLock lock(&mutex);
  auto it = loaded->find(path);
  if (it != loaded->end())
    return it->second.ok() ? &it->second : nullptr;
  CudaApi api;
  if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    api.init = reinterpret_cast<CuInit>(dlsym(lib, "cuInit"));
    api.device_by_bus =
        reinterpret_cast<CuDeviceGetByPCIBusId>(dlsym(lib, "cuDeviceGetByPCIBusId"));
    api.ctx_create = reinterpret_cast<CuCtxCreate>(dlsym(lib, "cuCtxCreate_v2"));
    api.ctx_destroy = reinterpret_cast<CuCtxDestroy>(dlsym(lib, "cuCtxDestroy_v2"));
    api.ctx_pop = reinterpret_cast<CuCtxPopCurrent>(dlsym(lib, "cuCtxPopCurrent_v2"));
  }
  it = loaded->emplace(path, api).first;
  return it->second.ok() ? &it->second : nullptr;
}

class CudaDevice : public GpuDevice {
 public:
  CudaDevice(const CudaApi* api, CUcontext context) : api_(api), context_(context) {}
  ~CudaDevice() override {
    if (context_)
      api_->ctx_destroy(context_);
  }
  void* handle() const override { return context_; }

 private:
  const CudaApi* api_;
  CUcontext context_;
};

std::unique_ptr<GpuDevice> OpenCuda(const GpuAdapter& adapter) {
  const CudaApi* api = LoadCuda();
  if (!api || api->init(0) != 0)
    return nullptr;
  CUdevice device = 0;
  if (api->device_by_bus(&device, adapter.pci_slot.c_str()) != 0)
    return nullptr;
  CUcontext context = nullptr;
  if (api->ctx_create(&context, 0, device) != 0)
    return nullptr;
  // The context is handed to the encoder session, not left current here.
  CUcontext popped = nullptr;
  api->ctx_pop(&popped);
  return std::make_unique<CudaDevice>(api, context);
}

// ---- VA (Intel) ------------------------------------------------------------

class VaDevice : public GpuDevice {
 public:
  VaDevice(platform::ScopedFd fd, VADisplay display) : fd_(std::move(fd)), display_(display) {}
  ~VaDevice() override {
    if (display_)
      vaTerminate(display_);
  }
  void* handle() const override { return display_; }

 private:
  platform::ScopedFd fd_;  // closed after the display is terminated
  VADisplay display_;
};

std::unique_ptr<GpuDevice> OpenVa(const GpuAdapter& adapter) {
  if (adapter.render_node.empty())
    return nullptr;
  platform::ScopedFd fd(open(adapter.render_node.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.is_valid())
    return nullptr;
  VADisplay display = vaGetDisplayDRM(fd.get());
  int major = 0;
  int minor = 0;
  if (!display || vaInitialize(display, &major, &minor) != VA_STATUS_SUCCESS) {
    if (display)
      vaTerminate(display);
    return nullptr;
  }
  return std::make_unique<VaDevice>(std::move(fd), display);
}

std::unique_ptr<GpuDevice> OpenDevice(const GpuAdapter& adapter) {
  GpuDeviceOpener opener;
  {
    DeviceState& s = State();
    platform::MutexLock lock(&s.mutex);
    opener = s.opener;
  }
  if (opener)
    return opener(adapter);
  if (adapter.vendor_id == kNvidiaVendorId)
    return OpenCuda(adapter);
  if (adapter.vendor_id == kIntelVendorId)
    return OpenVa(adapter);
  return nullptr;
}

std::string SysfsRoot() {
  DeviceState& s = State();
  platform::MutexLock lock(&s.mutex);
  return s.sysfs_root.empty() ? "/sys" : s.sysfs_root;
}

}  // namespace

std::vector<GpuAdapter> EnumerateGpuAdapters(const std::string& sysfs_root) {
  std::vector<GpuAdapter> adapters;
  std::error_code error;
  const std::filesystem::path devices = std::filesystem::path(sysfs_root) / "bus/pci/devices";
  std::vector<std::filesystem::path> slots;
  for (const auto& entry : std::filesystem::directory_iterator(devices, error))
    slots.push_back(entry.path());
  std::sort(slots.begin(), slots.end());
  for (const auto& slot : slots) {
    if ((ReadHex(slot / "class") >> 16) != 0x03)  // display controllers only
      continue;
    GpuAdapter adapter;
    adapter.vendor_id = ReadHex(slot / "vendor");
    adapter.device_id = ReadHex(slot / "device");
    adapter.pci_slot = slot.filename().string();
    const char* label = adapter.vendor_id == kNvidiaVendorId  ? "NVIDIA"
                        : adapter.vendor_id == kIntelVendorId ? "Intel"
                                                              : nullptr;
    adapter.description = (label ? std::string(label) : "Vendor " + Hex4(adapter.vendor_id)) +
                          " Device " + Hex4(adapter.device_id);
    for (const auto& node : std::filesystem::directory_iterator(slot / "drm", error)) {
      const std::string name = node.path().filename().string();
      if (name.rfind("renderD", 0) == 0)
        adapter.render_node = "/dev/dri/" + name;
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

bool D3D11Common::Create(const std::string& description, int32_t* reason) {
  Release();
  if (reason)
    *reason = ERR_UNKNOWN;
  ENCODER_ERROR_REASON failure = ERR_SUCCESS;
  if (description.empty()) {
    failure = ERR_INVALID_PARAM;
  } else {
    failure = ERR_DEVICE_NOT_FOUND;
    for (const GpuAdapter& adapter : EnumerateGpuAdapters(SysfsRoot())) {
      if (adapter.description.substr(0, 128).find(description) == std::string::npos)
        continue;
      std::unique_ptr<GpuDevice> device = OpenDevice(adapter);
      if (!device)
        continue;
      if (!device->handle()) {
        failure = ERR_FAILED_D3D11_CREATE_DEVICE;
        break;
      }
      device_ = std::move(device);
      adapter_ = adapter;
      failure = ERR_SUCCESS;
      break;
    }
  }
  if (failure == ERR_SUCCESS && IsValid()) {
    if (reason)
      *reason = ERR_SUCCESS;
    return true;
  }
  if (reason)
    *reason = failure;
  LOG_MAIN << "[ENCODER] D3D11Common::Create - [" << description << "] Error: " << failure;
  Release();
  return false;
}

void D3D11Common::Release() {
  device_.reset();
  adapter_ = GpuAdapter();
}

void SetSysfsRootForTesting(std::string root) {
  DeviceState& s = State();
  platform::MutexLock lock(&s.mutex);
  s.sysfs_root = std::move(root);
}

void SetGpuDeviceOpenerForTesting(GpuDeviceOpener opener) {
  DeviceState& s = State();
  platform::MutexLock lock(&s.mutex);
  s.opener = std::move(opener);
}

void SetCudaLibraryForTesting(std::string path) {
  DeviceState& s = State();
  platform::MutexLock lock(&s.mutex);
  s.cuda_library = std::move(path);
}

}  // namespace vesk

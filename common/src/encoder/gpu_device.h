#pragma once

// Finding a GPU by the text of its description and opening a device on it,
// for the hardware encoders and their availability checks. The adapters are
// the display-class PCI devices the kernel lists under /sys/bus/pci/devices,
// in the order of their slot names; an NVIDIA device is opened as a CUDA
// context, an Intel device as a VA display on its render node.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

struct GpuAdapter {
  std::string description;  // "NVIDIA Device 2204", "Intel Device 9a49"
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  std::string pci_slot;     // "0000:01:00.0"
  std::string render_node;  // "/dev/dri/renderD128", or empty
};

inline constexpr uint32_t kNvidiaVendorId = 0x10de;
inline constexpr uint32_t kIntelVendorId = 0x8086;

// The display adapters below `sysfs_root` (normally "/sys"); a missing or
// unreadable folder gives an empty list.
std::vector<GpuAdapter> EnumerateGpuAdapters(const std::string& sysfs_root);

// An opened device: a CUDA context or a VA display.
class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  virtual void* handle() const = 0;
};

// Opens a device on an adapter; null when it cannot be opened there (the
// search goes on with the next adapter).
using GpuDeviceOpener = std::function<std::unique_ptr<GpuDevice>(const GpuAdapter& adapter)>;

// The device of one session or check. Create looks for the first adapter
// whose description contains `description` (case-sensitive) that opens, and
// writes an ENCODER_ERROR_REASON value to `reason`.
class D3D11Common {
 public:
  D3D11Common() = default;
  ~D3D11Common() { Release(); }
  D3D11Common(const D3D11Common&) = delete;
  D3D11Common& operator=(const D3D11Common&) = delete;

  bool Create(const std::string& description, int32_t* reason);
  void Release();
  bool IsValid() const { return device_ && device_->handle(); }
  void* handle() const { return device_ ? device_->handle() : nullptr; }
  const GpuAdapter& adapter() const { return adapter_; }

 private:
  std::unique_ptr<GpuDevice> device_;
  GpuAdapter adapter_;
};

// The sysfs root and the device opener (tests); empty values restore the
// real ones.
void SetSysfsRootForTesting(std::string root);
void SetGpuDeviceOpenerForTesting(GpuDeviceOpener opener);
// Where the CUDA driver library is loaded from (tests); empty restores the
// system name "libcuda.so.1".
void SetCudaLibraryForTesting(std::string path);

}  // namespace vesk

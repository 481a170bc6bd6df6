#pragma once

// Test helper: a folder shaped like /sys/bus/pci/devices with the GPUs a
// test wants, for the adapter search.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::fake {

class SysfsFixture {
 public:
  SysfsFixture() {
    root_ = std::filesystem::temp_directory_path() /
            ("vesk_sysfs_" + std::to_string(getpid()) + "_" + std::to_string(++counter_));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "bus/pci/devices");
  }
  ~SysfsFixture() { std::filesystem::remove_all(root_); }
  SysfsFixture(const SysfsFixture&) = delete;
  SysfsFixture& operator=(const SysfsFixture&) = delete;

  // A PCI device of class `pci_class` (0x030000 is a VGA controller).
  void AddDevice(const std::string& slot,
                 uint32_t vendor,
                 uint32_t device,
                 uint32_t pci_class = 0x030000,
                 const std::string& render_node = "renderD128") {
    const auto dir = root_ / "bus/pci/devices" / slot;
    std::filesystem::create_directories(dir);
    Write(dir / "vendor", vendor);
    Write(dir / "device", device);
    Write(dir / "class", pci_class);
    if (!render_node.empty())
      std::filesystem::create_directories(dir / "drm" / render_node);
  }
  std::string root() const { return root_.string(); }

 private:
  static void Write(const std::filesystem::path& path, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04x\n", value);
    std::ofstream(path) << text;
  }
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

}  // namespace vesk::fake

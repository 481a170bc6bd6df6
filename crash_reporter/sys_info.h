#pragma once

// What the reports say about the machine, from Linux's own sources: uname,
// /etc/os-release, /proc, /sys (DMI board names, DRM display devices),
// getifaddrs, statvfs and the X display. Files are read below a root folder
// ("" is the real system) so that tests can describe machines of their own.
// Every probe has a fixed fallback and none fails. Thread-safe.

#include <cstdint>
#include <string>

#include <json/json.h>

namespace hvcr {

struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

class SysInfo {
 public:
  explicit SysInfo(std::string root = "") : root_(std::move(root)) {}

  // The kernel release ("6.1.0-18-amd64"); "unknown" when it cannot be had.
  std::string OsVersion() const;
  // PRETTY_NAME of os-release; "Unknown".
  std::string OsProductName() const;
  // "[<board vendor>] <board name>"; "Unknown" when either is missing.
  std::string DeviceText() const;
  // "[Processor N] <model name>\n" per processor; "Unknown" when the list
  // cannot be read, "" when it names no processor.
  std::string ProcessorNames() const;
  // The whole system's CPU times (jiffies); false when unreadable.
  bool ReadCpuTimes(CpuTimes* times) const;
  // Total and available physical memory in bytes; false when unreadable.
  bool ReadMemory(uint64_t* total, uint64_t* available) const;
  // Display devices: one name per DRM card with a device behind it (the PCI
  // name where the id database knows it, else "<driver> [vvvv:dddd]"),
  // neighbouring duplicates merged; an empty array when there are none, the
  // integer 0 when the device list cannot be read.
  Json::Value GraphicDevices() const;

  // The first IPv4 address of each network interface but loopback
  // ("0.0.0.0" for one without); an empty array when they cannot be listed.
  static Json::Value IpAddressList();
  // Adds `total_name` and `free_name` (bytes of the file system that holds
  // `path`), or "" for both when it cannot be queried.
  static void AddDiskSpace(const std::string& path,
                           Json::Value* target,
                           const char* total_name,
                           const char* free_name);
  // The machine's architecture as the reports number it (9 x86-64, 0 x86,
  // 12 ARM64, 5 ARM, 6 IA-64, 0xFFFF unknown) and its processor count.
  static uint16_t Architecture();
  static int LogicalProcessors();
  // The size of the X display's default screen; 0 x 0 without a display.
  static void ScreenSize(int32_t* width, int32_t* height);
  // A remote session: an SSH login or a remote-desktop session.
  static bool IsRemoteSession();
  // The user's locale as a language tag ("ko-KR"); "" for C/POSIX or none.
  static std::string LocaleName();
  // The host program's product version and build number, from the notes
  // that HVCR_HOST_VERSION (hvcr.h) puts into the program; "" for each when
  // it has none.
  static std::string HostProductVersion();
  static std::string HostBuildNumber();

 private:
  std::string Path(const std::string& path) const { return root_ + path; }
  std::string root_;
};

}  // namespace hvcr

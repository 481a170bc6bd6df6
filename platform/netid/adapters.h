#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::platform {

// The hardware address of the first non-loopback network interface that has
// a 6-byte one (all-zero addresses and interfaces without an address, such as
// tunnels, do not count), taking interfaces in index order.
// Returns false when there is none. Thread-safe.
bool FirstAdapterMac(uint8_t mac[6]);

// One interface as the selection sees it (for tests of the selection).
struct AdapterEntry {
  std::string name;
  uint32_t index = 0;
  bool loopback = false;
  uint32_t address_length = 0;  // length of the hardware address in bytes
  uint8_t mac[6] = {};
};
// Picks the adapter FirstAdapterMac uses from a list in any order; returns
// its position in `entries`, or -1.
int SelectFirstAdapter(const std::vector<AdapterEntry>& entries);

// The computer's name (gethostname); "pc" when it cannot be read or is empty.
std::string ComputerName();

// Operating-system version numbers and name: major, minor and build from the
// kernel release (uname, e.g. "6.1.0-13-amd64" gives 6, 1, 0), name from
// PRETTY_NAME in /etc/os-release (else NAME, else "Linux").
struct OsInfo {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  std::string name;
};
OsInfo GetOsInfo();

// Parsers behind GetOsInfo, for tests.
void ParseKernelRelease(const std::string& release, OsInfo* info);
std::string ParseOsReleaseName(const std::string& os_release_text);

}  // namespace vesk::platform

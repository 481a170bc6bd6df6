#include "platform/netid/adapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vesk::platform {

int SelectFirstAdapter(const std::vector<AdapterEntry>& entries) {
  int best = -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    const AdapterEntry& entry = entries[i];
    if (entry.loopback || entry.address_length != 6)
      continue;
    bool all_zero = true;
    for (uint8_t byte : entry.mac)
      all_zero = all_zero && byte == 0;
    if (all_zero)
      continue;
    if (best < 0 || entry.index < entries[best].index)
      best = static_cast<int>(i);
  }
  return best;
}

bool FirstAdapterMac(uint8_t mac[6]) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  std::vector<AdapterEntry> entries;
  for (ifaddrs* item = list; item; item = item->ifa_next) {
    if (!item->ifa_addr || item->ifa_addr->sa_family != AF_PACKET)
      continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
    AdapterEntry entry;
    entry.name = item->ifa_name ? item->ifa_name : "";
    entry.index = static_cast<uint32_t>(link->sll_ifindex);
    entry.loopback = (item->ifa_flags & IFF_LOOPBACK) != 0;
    entry.address_length = link->sll_halen;
    memcpy(entry.mac, link->sll_addr, link->sll_halen < 6 ? link->sll_halen : 6);
    entries.push_back(entry);
  }
  freeifaddrs(list);
  const int chosen = SelectFirstAdapter(entries);
  if (chosen < 0)
    return false;
  memcpy(mac, entries[chosen].mac, 6);
  return true;
}

std::string ComputerName() {
  char name[1024] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
    return "pc";
  return name;
}

void ParseKernelRelease(const std::string& release, OsInfo* info) {
  uint32_t* parts[3] = {&info->major, &info->minor, &info->build};
  for (uint32_t* part : parts)
    *part = 0;
  // "6.1.0-13-amd64" gives 6, 1, 0; a part that is missing ("6.8-rc2") stays 0.
  size_t pos = 0;
  for (uint32_t* part : parts) {
    size_t digits = 0;
    uint32_t value = 0;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9' && digits < 9) {
      value = value * 10 + static_cast<uint32_t>(release[pos] - '0');
      ++pos;
      ++digits;
    }
    *part = value;
    if (digits == 0 || pos >= release.size() || release[pos] != '.')
      break;
    ++pos;
  }
}

namespace {

// A value of /etc/os-release: bare, or in single or double quotes (the
// latter with backslash escapes).
std::string UnquoteOsReleaseValue(const std::string& raw) {
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
    return raw.substr(1, raw.size() - 2);
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string value;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 2 < raw.size())
        ++i;
      value.push_back(raw[i]);
    }
    return value;
  }
  return raw;
}

}  // namespace

std::string ParseOsReleaseName(const std::string& os_release_text) {
  std::string pretty, name;
  std::istringstream lines(os_release_text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line[0] == '#')
      continue;
    const std::string key = line.substr(0, equals);
    if (key == "PRETTY_NAME")
      pretty = UnquoteOsReleaseValue(line.substr(equals + 1));
    else if (key == "NAME")
      name = UnquoteOsReleaseValue(line.substr(equals + 1));
  }
  if (!pretty.empty())
    return pretty;
  if (!name.empty())
    return name;
  return "Linux";
}

OsInfo GetOsInfo() {
  OsInfo info;
  utsname uts{};
  if (uname(&uts) == 0)
    ParseKernelRelease(uts.release, &info);
  std::string text;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (in) {
      std::stringstream buffer;
      buffer << in.rdbuf();
      text = buffer.str().substr(0, 64 * 1024);
      break;
    }
  }
  info.name = ParseOsReleaseName(text);
  return info;
}

}  // namespace vesk::platform

#include "crash_reporter/sys_info.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "crash_reporter/data_dir.h"
#include "crash_reporter/files.h"
#include "crash_reporter/text_utils.h"
#include "platform/base/scoped_ptr.h"

namespace hvcr {
namespace {

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos)
    return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  return ReadFileBytes(path, out, 4u << 20);
}

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// "vvvv dddd" → "<vendor> <device>" from a PCI id database, "" when unknown.
std::string PciName(const std::string& root, const std::string& vendor, const std::string& device) {
  for (const char* db : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream file(root + db);
    if (!file)
      continue;
    std::string line, vendor_name;
    bool in_vendor = false;
    while (std::getline(file, line)) {
      if (line.empty() || line[0] == '#')
        continue;
      if (line[0] != '\t') {
        if (in_vendor)
          break;
        if (line.size() > 6 && Lower(line.substr(0, 4)) == vendor) {
          in_vendor = true;
          vendor_name = Trim(line.substr(4));
        }
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' &&
                 Lower(line.substr(1, 4)) == device) {
        return vendor_name + " " + Trim(line.substr(5));
      }
    }
  }
  return {};
}

std::string HexId(std::string text) {
  text = Lower(Trim(text));
  if (text.rfind("0x", 0) == 0)
    text = text.substr(2);
  return text;
}

}  // namespace

std::string SysInfo::OsVersion() const {
  utsname uts{};
  if (uname(&uts) != 0 || !uts.release[0])
    return "unknown";
  return uts.release;
}

std::string SysInfo::OsProductName() const {
  std::string text;
  if (!ReadSmallFile(Path("/etc/os-release"), &text) &&
      !ReadSmallFile(Path("/usr/lib/os-release"), &text))
    return "Unknown";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0)
      continue;
    std::string value = Trim(line.substr(12));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    return value.empty() ? "Unknown" : value;
  }
  return "Unknown";
}

std::string SysInfo::DeviceText() const {
  std::string vendor, name;
  if (!ReadSmallFile(Path("/sys/class/dmi/id/board_vendor"), &vendor) ||
      !ReadSmallFile(Path("/sys/class/dmi/id/board_name"), &name))
    return "Unknown";
  return "[" + Trim(vendor) + "] " + Trim(name);
}

std::string SysInfo::ProcessorNames() const {
  std::string text;
  if (!ReadSmallFile(Path("/proc/cpuinfo"), &text))
    return "Unknown";
  std::istringstream lines(text);
  std::string line, result, number;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (key == "processor")
      number = value;
    else if (key == "model name" && !number.empty())
      result += "[Processor " + number + "] " + value + "\n";
  }
  return result;
}

bool SysInfo::ReadCpuTimes(CpuTimes* times) const {
  std::string text;
  if (!ReadSmallFile(Path("/proc/stat"), &text) || text.rfind("cpu ", 0) != 0)
    return false;
  std::istringstream line(text.substr(4, text.find('\n') - 4));
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(line >> user >> nice >> system >> idle))
    return false;
  line >> iowait >> irq >> softirq >> steal;
  times->idle = idle + iowait;
  times->total = user + nice + system + idle + iowait + irq + softirq + steal;
  return true;
}

bool SysInfo::ReadMemory(uint64_t* total, uint64_t* available) const {
  std::string text;
  if (!ReadSmallFile(Path("/proc/meminfo"), &text))
    return false;
  std::istringstream lines(text);
  std::string line;
  bool have_total = false, have_available = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    uint64_t kib = 0;
    if (!(fields >> key >> kib))
      continue;
    if (key == "MemTotal:")
      *total = kib * 1024, have_total = true;
    else if (key == "MemAvailable:")
      *available = kib * 1024, have_available = true;
  }
  return have_total && have_available;
}

Json::Value SysInfo::GraphicDevices() const {
  std::vector<DirEntry> entries;
  if (!ListDir(Path("/sys/class/drm"), &entries))
    return Json::Value(0);
  // The cards themselves ("card0"), not their connectors ("card0-HDMI-A-1").
  std::vector<int> cards;
  for (const DirEntry& e : entries) {
    if (e.name.size() > 4 && e.name.rfind("card", 0) == 0 &&
        e.name.find_first_not_of("0123456789", 4) == std::string::npos)
      cards.push_back(atoi(e.name.c_str() + 4));
  }
  std::sort(cards.begin(), cards.end());
  Json::Value list(Json::arrayValue);
  std::string previous;
  for (int card : cards) {
    const std::string device = Path("/sys/class/drm/card" + std::to_string(card) + "/device/");
    std::string uevent, vendor, id;
    if (!ReadSmallFile(device + "uevent", &uevent))
      continue;
    std::string driver;
    std::istringstream lines(uevent);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("DRIVER=", 0) == 0)
        driver = Trim(line.substr(7));
    }
    std::string name;
    if (ReadSmallFile(device + "vendor", &vendor) && ReadSmallFile(device + "device", &id)) {
      vendor = HexId(vendor);
      id = HexId(id);
      name = PciName(root_, vendor, id);
      if (name.empty())
        name = (driver.empty() ? std::string("PCI") : driver) + " [" + vendor + ":" + id + "]";
    } else {
      name = driver;
    }
    if (name.empty() || name == previous)
      continue;
    previous = name;
    list.append(name);
  }
  return list;
}

Json::Value SysInfo::IpAddressList() {
  Json::Value list(Json::arrayValue);
  vesk::platform::ScopedPtr<ifaddrs, freeifaddrs> all;
  const vesk::platform::ScopedPtr<struct if_nameindex, if_freenameindex> names(if_nameindex());
  if (getifaddrs(all.Receive()) != 0 || !names)
    return list;
  for (const struct if_nameindex* n = names.get(); n->if_index != 0; ++n) {
    std::string address;
    bool loopback = false;
    for (const ifaddrs* a = all.get(); a; a = a->ifa_next) {
      if (!a->ifa_name || strcmp(a->ifa_name, n->if_name) != 0)
        continue;
      if (a->ifa_flags & IFF_LOOPBACK)
        loopback = true;
      if (address.empty() && a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
          address = text;
      }
    }
    if (!loopback)
      list.append(address.empty() ? "0.0.0.0" : address);
  }
  return list;
}

void SysInfo::AddDiskSpace(const std::string& path,
                           Json::Value* target,
                           const char* total_name,
                           const char* free_name) {
  struct statvfs fs {};
  if (path.empty() || statvfs(path.c_str(), &fs) != 0) {
    (*target)[total_name] = "";
    (*target)[free_name] = "";
    return;
  }
  (*target)[total_name] = Json::UInt64(uint64_t{fs.f_blocks} * fs.f_frsize);
  (*target)[free_name] = Json::UInt64(uint64_t{fs.f_bfree} * fs.f_frsize);
}

uint16_t SysInfo::Architecture() {
  utsname uts{};
  if (uname(&uts) != 0)
    return 0xFFFF;
  const std::string machine = uts.machine;
  if (machine == "x86_64")
    return 9;
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
    return 0;
  if (machine == "aarch64" || machine == "arm64")
    return 12;
  if (machine.rfind("arm", 0) == 0)
    return 5;
  if (machine == "ia64")
    return 6;
  return 0xFFFF;
}

int SysInfo::LogicalProcessors() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

void SysInfo::ScreenSize(int32_t* width, int32_t* height) {
  *width = *height = 0;
  const char* display = getenv("DISPLAY");
  if (!display || !*display)
    return;
  // Through the X library only when the process can load it: the reporter
  // lives in programs that may have no X at all.
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x11)
    return;
  using OpenFn = void* (*)(const char*);
  using CloseFn = int (*)(void*);
  using ScreenFn = int (*)(void*);
  using SizeFn = int (*)(void*, int);
  auto open_display = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
  auto close_display = reinterpret_cast<CloseFn>(dlsym(x11, "XCloseDisplay"));
  auto default_screen = reinterpret_cast<ScreenFn>(dlsym(x11, "XDefaultScreen"));
  auto display_width = reinterpret_cast<SizeFn>(dlsym(x11, "XDisplayWidth"));
  auto display_height = reinterpret_cast<SizeFn>(dlsym(x11, "XDisplayHeight"));
  if (open_display && close_display && default_screen && display_width && display_height) {
    if (void* dpy = open_display(nullptr)) {
      const int screen = default_screen(dpy);
      *width = display_width(dpy, screen);
      *height = display_height(dpy, screen);
      close_display(dpy);
    }
  }
  // The library stays loaded: X keeps handlers of its own registered.
}

bool SysInfo::IsRemoteSession() {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "XRDP_SESSION"}) {
    const char* value = getenv(name);
    if (value && *value)
      return true;
  }
  return false;
}

std::string SysInfo::LocaleName() {
  std::string value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* text = getenv(name);
    if (text && *text) {
      value = text;
      break;
    }
  }
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX")
    return {};
  std::replace(value.begin(), value.end(), '_', '-');
  return value.substr(0, 85);
}

namespace {

struct HostVersion {
  std::string product;
  std::string build;
};

constexpr char kVersionNoteOwner[] = "HVCR";
constexpr uint32_t kProductVersionNote = 1;
constexpr uint32_t kFileVersionNote = 2;
constexpr size_t kMaxProductVersion = 256;

// Called for the program first (the loader lists it before its libraries),
// and only for it.
int ReadVersionNotes(dl_phdr_info* info, size_t, void* data) {
  auto* version = static_cast<HostVersion*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE)
      continue;
    const size_t align = segment.p_align == 8 ? 8 : 4;
    auto padded = [align](size_t n) { return (n + align - 1) & ~(align - 1); };
    const char* notes = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
    const size_t size = segment.p_filesz;
    for (size_t at = 0; size - at >= sizeof(ElfW(Nhdr));) {
      ElfW(Nhdr) note;
      memcpy(&note, notes + at, sizeof(note));
      const size_t name_at = at + sizeof(note);
      const size_t desc_at = name_at + padded(note.n_namesz);
      const size_t next = desc_at + padded(note.n_descsz);
      if (next > size)
        break;
      at = next;
      if (note.n_namesz != sizeof(kVersionNoteOwner) ||
          memcmp(notes + name_at, kVersionNoteOwner, sizeof(kVersionNoteOwner)) != 0)
        continue;
      const char* desc = notes + desc_at;
      if (note.n_type == kProductVersionNote) {
        version->product.assign(desc,
                                strnlen(desc, std::min<size_t>(note.n_descsz, kMaxProductVersion)));
      } else if (note.n_type == kFileVersionNote && note.n_descsz == 4 * sizeof(uint32_t)) {
        uint32_t numbers[4];
        memcpy(numbers, desc, sizeof(numbers));
        version->build = std::to_string(numbers[2]);
      }
    }
  }
  return 1;
}

const HostVersion& TheHostVersion() {
  static const HostVersion version = [] {
    HostVersion found;
    dl_iterate_phdr(&ReadVersionNotes, &found);
    found.product = ToUtf8(found.product);
    return found;
  }();
  return version;
}

}  // namespace

std::string SysInfo::HostProductVersion() {
  return TheHostVersion().product;
}

std::string SysInfo::HostBuildNumber() {
  return TheHostVersion().build;
}

}  // namespace hvcr

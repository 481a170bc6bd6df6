#include "agent/startup/startup_values.h"

#include <cstdio>
#include <string_view>

#include "platform/base/strconv.h"
#include "platform/netid/adapters.h"

namespace vesk {
namespace {

std::string& BuildStampStorage() {
  static std::string value;
  return value;
}
std::u16string& VersionLabelStorage() {
  static std::u16string value;
  return value;
}
std::u16string& ComputerNameStorage() {
  static std::u16string value;
  return value;
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ProductVersion() {
#ifdef VESK_PRODUCT_VERSION
  return VESK_PRODUCT_VERSION;
#else
  return "";
#endif
}

const std::string& BuildStamp() {
  return BuildStampStorage();
}
const std::u16string& VersionLabel() {
  return VersionLabelStorage();
}
const std::u16string& ComputerNameText() {
  return ComputerNameStorage();
}

void InitStartupValues() {
  BuildStampStorage() = FormatBuildStamp(__DATE__, __TIME__);
  VersionLabelStorage() = MakeVersionLabel(BuildStamp(), ProductVersion());
  // ComputerName() answers "pc" when the host name cannot be read.
  if (ComputerNameStorage().empty())
    ComputerNameStorage() = platform::Utf8ToUtf16(platform::ComputerName());
}

std::string FormatBuildStamp(const char* date_text, const char* time_text) {
  char month[8] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::sscanf(date_text, "%7s %d %d", month, &day, &year);
  std::sscanf(time_text, "%d:%d:%d", &hour, &minute, &second);
  char stamp[128];
  std::snprintf(stamp, sizeof(stamp), "%s%02d%02d%02d", month, day, hour, minute);
  return stamp;
}

std::u16string MakeVersionLabel(const std::string& build_stamp,
                                const std::string& product_version) {
  std::string label = build_stamp;
  if (!product_version.empty() && product_version != "1.0.0.0")
    label = "Ver " + product_version;
  if (label.size() > 63)
    label.resize(63);
  return platform::Utf8ToUtf16(label);
}

std::string ProgramFolderOf(const std::string& program_path) {
  size_t slash = program_path.rfind('/');
  if (slash == std::string::npos)
    return "";
  while (slash > 0 && program_path[slash - 1] == '/')
    --slash;
  return program_path.substr(0, slash);
}

bool InstallPathMatches(const std::string& program_folder, const std::string& install_path) {
  if (install_path.empty() || install_path.size() != program_folder.size())
    return false;
  for (size_t i = 0; i < install_path.size(); ++i) {
    if (AsciiLower(install_path[i]) != AsciiLower(program_folder[i]))
      return false;
  }
  return true;
}

}  // namespace vesk

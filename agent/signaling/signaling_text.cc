#include "agent/signaling/signaling_text.h"

#include <chrono>

#include "common/src/config_values.h"

namespace vesk {

std::string CutUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes)
    return std::string(text);
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end));
}

std::string OneLine(std::string_view text, size_t max_bytes) {
  std::string line = CutUtf8(text, max_bytes);
  for (char& c : line) {
    if (c == '\r' || c == '\n')
      c = ' ';
  }
  return line;
}

std::u16string CutUtf16(std::u16string_view text, size_t max_units) {
  if (text.size() <= max_units)
    return std::u16string(text);
  size_t end = max_units;
  if (end > 0 && text[end] >= 0xDC00 && text[end] <= 0xDFFF)
    --end;
  return std::u16string(text.substr(0, end));
}

int32_t AccountProviderCode(std::string_view provider, std::string_view email) {
  struct Entry {
    std::string_view word;
    int32_t code;
  };
  static constexpr Entry kProviders[] = {{"facebook", 3}, {"google", 2},  {"apple", 4},
                                         {"appleid", 4},  {"twitter", 5}, {"line", 6},
                                         {"vk", 7}};
  for (const Entry& entry : kProviders) {
    if (provider == entry.word)
      return entry.code;
  }
  const std::string second = GetConfigString("account_domain_title2", "");
  if (!second.empty() && email.find(second) != std::string_view::npos)
    return 9;
  const std::string first = GetConfigString("account_domain_title1", "");
  if (!first.empty() && email.find(first) != std::string_view::npos)
    return 8;
  return 1;
}

int64_t FileTimeNow() {
  const auto since_1970 = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_1970.count() * 10 + 116444736000000000LL;
}

}  // namespace vesk

#include "common/src/enum_names.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vesk {
namespace {

std::string_view Trim(std::string_view text) {
  const char* kBlanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Pieces of `text` between `delimiter`s, trimmed, empty pieces dropped.
std::vector<std::string_view> SplitTrimmed(std::string_view text, char delimiter) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view piece = Trim(text.substr(start, end - start));
    if (!piece.empty())
      pieces.push_back(piece);
    start = end + 1;
  }
  return pieces;
}

// Reads a value text: hexadecimal when it contains "0x", else decimal; a
// leading sign allowed; false when it does not start with a number or is out
// of the 64-bit range.
bool ParseValue(std::string_view text, int64_t* value) {
  std::string copy(text);
  int base = copy.find("0x") != std::string::npos ? 16 : 10;
  errno = 0;
  char* end = nullptr;
  long long number = std::strtoll(copy.c_str(), &end, base);
  if (end == copy.c_str() || errno == ERANGE)
    return false;
  *value = number;
  return true;
}

}  // namespace

EnumNameMap ParseEnumDeclaration(std::string_view declaration) {
  EnumNameMap names;
  int64_t counter = 0;
  for (std::string_view piece : SplitTrimmed(declaration, ',')) {
    std::vector<std::string_view> parts = SplitTrimmed(piece, '=');
    int64_t value = counter;
    if (parts.size() == 2) {
      if (!ParseValue(parts[1], &value))
        continue;
    } else if (parts.size() != 1) {
      continue;
    }
    int32_t key = static_cast<int32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
    names[key] = std::string(parts[0]);
    counter = static_cast<int64_t>(key) + 1;
  }
  return names;
}

std::string EnumNameOf(const EnumNameMap& names, int32_t value) {
  auto it = names.find(value);
  return it == names.end() ? std::string() : it->second;
}

std::string FormatEnumValue(std::string_view type_name, const EnumNameMap& names, int32_t value) {
  std::string number = std::to_string(value);
  auto it = names.find(value);
  if (it == names.end())
    return number;
  std::string text;
  text.reserve(type_name.size() + it->second.size() + number.size() + 5);
  text.append(type_name).append("::").append(it->second).append(" (").append(number).append(")");
  return text;
}

}  // namespace vesk

#include "crash_reporter/text_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "crash_reporter/files.h"
#include "platform/base/base64.h"
#include "platform/base/strconv.h"

namespace hvcr {
namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDifferenceSeconds = 11644473600ULL;

std::string OffsetOf(const tm& local) {
  char buffer[8] = {};
  if (strftime(buffer, sizeof(buffer), "%z", &local) == 0)
    return {};
  return buffer;
}

std::string FormatStamp(const tm& fields, long millis, const std::string& offset) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", fields.tm_year + 1900,
           fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, millis);
  return buffer + offset;
}

std::string AnsiCodeSet() {
  const char* set = getenv("HVCR_ANSI_CODEPAGE");
  if (set && *set)
    return set;
  // The environment's locale, without touching the host's own locale.
  std::string result;
  if (locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    result = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
  }
  return result;
}

bool IsUtf8OrAscii(const std::string& set) {
  std::string lower;
  for (char c : set)
    if (c != '-' && c != '_')
      lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  return lower.empty() || lower == "utf8" || lower == "ascii" || lower == "ansix3.41968" ||
         lower == "usascii";
}

bool Iconv(const std::string& from, std::string_view text, std::string* out) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1))
    return false;
  // Closed whichever way the conversion ends (iconv_t is an opaque pointer).
  const std::unique_ptr<void, int (*)(iconv_t)> closer(cd, &iconv_close);
  std::string result(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* dst = result.data();
  size_t out_left = result.size();
  const size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
  if (rc == static_cast<size_t>(-1) || in_left != 0)
    return false;
  result.resize(result.size() - out_left);
  *out = std::move(result);
  return true;
}

}  // namespace

std::string UtcOffsetText() {
  const time_t now = time(nullptr);
  tm local{};
  if (!localtime_r(&now, &local))
    return {};
  return OffsetOf(local);
}

std::string LocalTimeStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // Fields and offset from the same reading, so a change of daylight saving
  // cannot fall between them.
  return FormatStamp(local, now.tv_nsec / 1000000, OffsetOf(local));
}

std::string FileTimeStamp(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0)
    return LocalTimeStamp();
  const statx_timestamp stamp = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  // The file's instant shown with the offset in force now.
  const time_t now = time(nullptr);
  tm now_local{};
  localtime_r(&now, &now_local);
  const time_t shifted = static_cast<time_t>(stamp.tv_sec) + now_local.tm_gmtoff;
  tm fields{};
  gmtime_r(&shifted, &fields);
  return FormatStamp(fields, stamp.tv_nsec / 1000000, OffsetOf(now_local));
}

uint64_t FileTimeFromUnixNanos(int64_t nanos) {
  const int64_t millis = nanos / 1000000;
  return (static_cast<uint64_t>(millis) + kEpochDifferenceSeconds * 1000) * 10000;
}

uint64_t CurrentFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return FileTimeFromUnixNanos(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
}

std::string WideToUtf8(std::u16string_view wide) {
  const size_t nul = wide.find(u'\0');
  if (nul != std::u16string_view::npos)
    wide = wide.substr(0, nul);
  return vesk::platform::Utf16ToUtf8(wide, vesk::platform::InvalidText::kReplace);
}

std::u16string Utf8ToWide(std::string_view utf8) {
  return vesk::platform::Utf8ToUtf16(utf8, vesk::platform::InvalidText::kReplace);
}

int WideToUtf8Strict(std::u16string_view wide, std::string* out) {
  out->clear();
  if (wide.empty())
    return 87;
  // Not empty, so an empty answer means invalid UTF-16.
  *out = vesk::platform::Utf16ToUtf8(wide);
  return out->empty() ? 1113 : 0;
}

bool IsValidUtf8(const char* text) {
  if (!text)
    return false;
  const std::string_view view(text);
  size_t i = 0;
  while (i < view.size()) {
    const uint8_t c = static_cast<uint8_t>(view[i]);
    if (c < 0x80) {
      if (!(c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E)))
        return false;
      ++i;
      continue;
    }
    char32_t cp;
    if (!vesk::platform::NextUtf8(view, &i, &cp))
      return false;
  }
  return true;
}

std::string ToUtf8(std::string_view text) {
  std::string terminated(text);
  if (IsValidUtf8(terminated.c_str()))
    return terminated;
  const std::string set = AnsiCodeSet();
  if (IsUtf8OrAscii(set))
    return vesk::platform::ToValidUtf8(text);
  std::string out;
  if (!Iconv(set, text, &out))
    return {};
  return out;
}

std::string ReadUtf8TextFile(const std::string& path, size_t max_bytes) {
  std::string bytes;
  if (!ReadFileBytes(path, &bytes, max_bytes))
    return {};
  std::string text;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                           (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    text = WideToUtf8(wide);
  } else if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE &&
             static_cast<uint8_t>(bytes[1]) == 0xFF) {
    return {};
  } else {
    std::string_view view(bytes);
    if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF")
      view.remove_prefix(3);
    const size_t nul = view.find('\0');
    if (nul != std::string_view::npos)
      view = view.substr(0, nul);
    text = vesk::platform::ToValidUtf8(view);
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string Base64Encode(const uint8_t* data, size_t count) {
  return vesk::platform::Base64Encode(data, count);
}

}  // namespace hvcr

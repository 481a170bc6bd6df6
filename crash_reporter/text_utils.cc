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

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One code point of UTF-16 at `*i`; false (and one unit consumed) for an
// unpaired surrogate.
bool NextUtf16(std::u16string_view wide, size_t* i, char32_t* cp) {
  const char16_t unit = wide[(*i)++];
  if (unit < 0xD800 || unit > 0xDFFF) {
    *cp = unit;
    return true;
  }
  if (unit <= 0xDBFF && *i < wide.size() && wide[*i] >= 0xDC00 && wide[*i] <= 0xDFFF) {
    *cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (wide[(*i)++] - 0xDC00);
    return true;
  }
  return false;
}

// One code point of UTF-8 at `*i` (well-formed only); false and one byte
// consumed otherwise.
bool NextUtf8(std::string_view text, size_t* i, char32_t* cp) {
  const uint8_t lead = static_cast<uint8_t>(text[*i]);
  int extra;
  char32_t value;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead < 0x80) {
    *cp = lead;
    ++*i;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, value = lead & 0x0F;
    if (lead == 0xE0)
      lo = 0xA0;
    if (lead == 0xED)
      hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, value = lead & 0x07;
    if (lead == 0xF0)
      lo = 0x90;
    if (lead == 0xF4)
      hi = 0x8F;
  } else {
    ++*i;
    return false;
  }
  if (*i + static_cast<size_t>(extra) >= text.size()) {
    ++*i;
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    const uint8_t c = static_cast<uint8_t>(text[*i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
      ++*i;
      return false;
    }
    value = (value << 6) | (c & 0x3F);
  }
  *i += static_cast<size_t>(extra) + 1;
  *cp = value;
  return true;
}

std::string LenientUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    AppendUtf8(NextUtf8(text, &i, &cp) ? cp : 0xFFFD, &out);
  }
  return out;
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
  std::string out;
  out.reserve(wide.size());
  size_t i = 0;
  while (i < wide.size()) {
    char32_t cp;
    AppendUtf8(NextUtf16(wide, &i, &cp) ? cp : 0xFFFD, &out);
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    if (!NextUtf8(utf8, &i, &cp))
      cp = 0xFFFD;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

int WideToUtf8Strict(std::u16string_view wide, std::string* out) {
  out->clear();
  if (wide.empty())
    return 87;
  std::string result;
  size_t i = 0;
  while (i < wide.size()) {
    char32_t cp;
    if (!NextUtf16(wide, &i, &cp))
      return 1113;
    AppendUtf8(cp, &result);
  }
  *out = std::move(result);
  return 0;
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
    if (!NextUtf8(view, &i, &cp))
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
    return LenientUtf8(text);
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
    text = LenientUtf8(view);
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
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((count + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < count; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (i < count) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (i + 1 < count ? uint32_t{data[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < count ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace hvcr

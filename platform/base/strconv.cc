#include "platform/base/strconv.h"

#include <cstdint>

namespace vesk::platform {

bool NextUtf8(std::string_view text, size_t* pos, char32_t* code_point) {
  const uint8_t lead = static_cast<uint8_t>(text[*pos]);
  if (lead < 0x80) {
    *code_point = lead;
    ++*pos;
    return true;
  }
  // The second byte's range rules out overlong forms, encoded surrogates and
  // values past U+10FFFF; later bytes are plain continuation bytes.
  int extra;
  char32_t value;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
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
    ++*pos;
    return false;
  }
  if (*pos + static_cast<size_t>(extra) >= text.size()) {
    ++*pos;
    return false;
  }
  for (int k = 1; k <= extra; ++k) {
    const uint8_t c = static_cast<uint8_t>(text[*pos + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
      ++*pos;
      return false;
    }
    value = (value << 6) | (c & 0x3F);
  }
  *pos += static_cast<size_t>(extra) + 1;
  *code_point = value;
  return true;
}

bool NextUtf16(std::u16string_view text, size_t* pos, char32_t* code_point) {
  const char16_t unit = text[(*pos)++];
  if (!IsSurrogate(unit)) {
    *code_point = unit;
    return true;
  }
  if (IsHighSurrogate(unit) && *pos < text.size() && IsLowSurrogate(text[*pos])) {
    *code_point = CombineSurrogates(unit, text[(*pos)++]);
    return true;
  }
  return false;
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

void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp >= 0x10000) {
    out->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

std::u16string Utf8ToUtf16(std::string_view utf8, InvalidText invalid) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp;
    if (!NextUtf8(utf8, &pos, &cp)) {
      if (invalid == InvalidText::kEmpty)
        return {};
      cp = 0xFFFD;
    }
    AppendUtf16(cp, &out);
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16, InvalidText invalid) {
  std::string out;
  out.reserve(utf16.size());
  size_t pos = 0;
  while (pos < utf16.size()) {
    char32_t cp;
    if (!NextUtf16(utf16, &pos, &cp)) {
      if (invalid == InvalidText::kEmpty)
        return {};
      cp = 0xFFFD;
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    if (!NextUtf8(text, &pos, &cp))
      return false;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    char32_t cp;
    const bool ok = NextUtf8(text, &pos, &cp);
    const std::string_view piece = ok ? text.substr(start, pos - start) : "\xEF\xBF\xBD";
    if (out.size() + piece.size() > max_bytes)
      break;
    out.append(piece);
  }
  return out;
}

std::u16string AnsiToWide(std::string_view ansi) {
  return Utf8ToUtf16(ansi);
}

std::string WideToAnsi(std::u16string_view wide) {
  return Utf16ToUtf8(wide);
}

}  // namespace vesk::platform

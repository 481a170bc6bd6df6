#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::platform {

// The one conversion between UTF-8 and UTF-16 ("wide text" is std::u16string
// in the whole project). Characters outside the basic plane become surrogate
// pairs and back. Pure functions; thread-safe.

// What a conversion makes of input that is not well-formed: bad or cut UTF-8
// sequences, overlong forms, encoded surrogates, values past U+10FFFF, and
// unpaired surrogates in UTF-16.
enum class InvalidText {
  kEmpty,    // the whole result is empty
  kReplace,  // each byte (or unit) that starts no character becomes U+FFFD
};

std::u16string Utf8ToUtf16(std::string_view utf8, InvalidText invalid = InvalidText::kEmpty);
std::string Utf16ToUtf8(std::u16string_view utf16, InvalidText invalid = InvalidText::kEmpty);

// True when all of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// `text` with each byte that starts no well-formed character replaced by
// U+FFFD, ended before the first character that would make it longer than
// `max_bytes`.
std::string ToValidUtf8(std::string_view text, size_t max_bytes = std::string::npos);

// Steps for code that walks text itself. The Next functions read the code
// point at `*pos` and move past it; at a malformed sequence they answer false
// and move on by one byte (one unit).
bool NextUtf8(std::string_view text, size_t* pos, char32_t* code_point);
bool NextUtf16(std::u16string_view text, size_t* pos, char32_t* code_point);
void AppendUtf8(char32_t code_point, std::string* out);
void AppendUtf16(char32_t code_point, std::u16string* out);

constexpr bool IsHighSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}
constexpr bool IsSurrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}
// The code point of a high and a low surrogate.
constexpr char32_t CombineSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// "ANSI" text is UTF-8 on this platform: the same as the two above.
std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);

}  // namespace vesk::platform

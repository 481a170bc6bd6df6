#pragma once

#include <string>
#include <string_view>

namespace vesk::platform {

// Conversions between UTF-8 and UTF-16 ("wide text" is std::u16string in the
// whole project). Characters outside the basic plane become surrogate pairs
// and back. Invalid input (bad UTF-8 sequences, overlong forms, encoded
// surrogates, unpaired surrogates in UTF-16) gives an empty result.
// Pure functions; thread-safe.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// "ANSI" text is UTF-8 on this platform: the same as the two above.
std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);

}  // namespace vesk::platform

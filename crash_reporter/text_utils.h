#pragma once

// Time stamps, text conversions and base64 of the crash reporter. Every text
// the reporter stores or sends is UTF-8; UTF-16 ("wide") text is
// std::u16string. Stateless; thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hvcr {

// The UTC offset now, "%z" style ("+0900", "-0500"); empty when unknown.
std::string UtcOffsetText();
// Local time now as "2024-01-31T23:59:59.123+0900".
std::string LocalTimeStamp();
// The creation time of `path` (its birth time where the file system keeps
// one, else its last change) in the same form, with the offset in force now;
// LocalTimeStamp() when the file cannot be examined.
std::string FileTimeStamp(const std::string& path);
// 100-ns intervals since 1601-01-01 UTC, millisecond resolution.
uint64_t CurrentFileTime();
// The same count for a time in nanoseconds since 1970.
uint64_t FileTimeFromUnixNanos(int64_t nanos);

// UTF-16 up to its first NUL to UTF-8; invalid UTF-16 becomes U+FFFD.
std::string WideToUtf8(std::u16string_view wide);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToWide(std::string_view utf8);
// The whole of `wide` (NULs included) to UTF-8, refusing invalid UTF-16:
// 0 on success, 87 for an empty input, 1113 for invalid UTF-16 (`out` empty).
int WideToUtf8Strict(std::u16string_view wide, std::string* out);
// Well-formed UTF-8 up to the first NUL, restricted to printable ASCII, TAB,
// LF and CR below 0x80. A null pointer is invalid, an empty text valid.
bool IsValidUtf8(const char* text);
// `text` unchanged when IsValidUtf8 accepts it (up to its first NUL), else all
// its bytes converted from the "ANSI" code set: $HVCR_ANSI_CODEPAGE when set
// (an iconv name such as CP949), else the code set of the environment's
// locale; a UTF-8 or ASCII code set decodes leniently (bad bytes become
// U+FFFD). Empty when the conversion fails.
std::string ToUtf8(std::string_view text);
// A text file's content as UTF-8: a UTF-8 byte-order mark is skipped, a
// UTF-16LE one decodes the rest as UTF-16, a UTF-16BE one gives "", CR LF
// becomes LF, the text ends at its first NUL. "" when the file cannot be read
// or holds more than `max_bytes`.
std::string ReadUtf8TextFile(const std::string& path, size_t max_bytes = 64u << 20);
// Standard base64 with '=' padding and no line breaks.
std::string Base64Encode(const uint8_t* data, size_t count);

}  // namespace hvcr

#pragma once

// The agent's base64: standard alphabet with '=' padding, no line breaks.
// The decoder also takes '-' for '/'. Stateless; thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/base64.h"

namespace vesk {

// Room the encoder needs for `count` bytes, terminating NUL included.
constexpr size_t Base64EncodedSize(size_t count) {
  return platform::Base64Length(count) + 1;
}

// Writes the base64 text of `count` bytes and a NUL into `out`, which holds
// at least Base64EncodedSize(count) bytes. Returns the text length plus one,
// or 0 when `data` (with count > 0) or `out` is null.
size_t Base64Encode(const uint8_t* data, size_t count, char* out);
std::string Base64Encode(std::string_view bytes);
std::string Base64Encode(const std::vector<uint8_t>& bytes);

// Decodes complete groups of four characters; one to three characters left
// over at the end are ignored. Padding ends the text: '=' may only stand in
// the third and fourth place of the last group ("xx==", "xxx="). A character
// outside the alphabet anywhere, padding followed by more groups, or more
// bytes than `capacity` refuse the whole text: the result is 0 and a warning
// goes to the main log (`what` names the text there, e.g. "ServerRand").
size_t Base64Decode(const char* text,
                    size_t length,
                    uint8_t* out,
                    size_t capacity,
                    std::string_view what = "base64 text");
std::optional<std::vector<uint8_t>> Base64DecodeBytes(std::string_view text,
                                                      std::string_view what = "base64 text");
// The decoded bytes as a byte string; nothing when refused.
std::optional<std::string> Base64DecodeString(std::string_view text,
                                              std::string_view what = "base64 text");

}  // namespace vesk

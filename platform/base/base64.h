#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::platform {

// The one base64 encoder: the standard alphabet, '=' padding, no line
// breaks. (Decoders keep their own rules for what they accept.)

// Characters of the base64 text of `count` bytes.
constexpr size_t Base64Length(size_t count) {
  return (count + 2) / 3 * 4;
}
// Writes the Base64Length(count) characters of `data`'s text to `out`,
// without a NUL.
void Base64EncodeTo(const uint8_t* data, size_t count, char* out);
std::string Base64Encode(const uint8_t* data, size_t count);

}  // namespace vesk::platform

#include "platform/base/base64.h"

namespace vesk::platform {

void Base64EncodeTo(const uint8_t* data, size_t count, char* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *out++ = kAlphabet[n >> 18];
    *out++ = kAlphabet[(n >> 12) & 63];
    *out++ = kAlphabet[(n >> 6) & 63];
    *out++ = kAlphabet[n & 63];
  }
  if (i < count) {
    const bool two = i + 1 < count;
    const uint32_t n = (uint32_t{data[i]} << 16) | (two ? uint32_t{data[i + 1]} << 8 : 0);
    *out++ = kAlphabet[n >> 18];
    *out++ = kAlphabet[(n >> 12) & 63];
    *out++ = two ? kAlphabet[(n >> 6) & 63] : '=';
    *out++ = '=';
  }
}

std::string Base64Encode(const uint8_t* data, size_t count) {
  std::string text(Base64Length(count), '\0');
  Base64EncodeTo(data, count, text.data());
  return text;
}

}  // namespace vesk::platform

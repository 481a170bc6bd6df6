#include "common/src/base64.h"

#include "common/src/logger.h"
#include "platform/base/base64.h"

namespace vesk {
namespace {

// 6-bit value of a character, or -1. '-' is taken for '/' as well.
int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/' || c == '-')
    return 63;
  return -1;
}

enum class DecodeError { kNone, kBadCharacter, kBadPadding, kTooLong };

// Decodes into `out` (may be null to only count). Returns the byte count, or
// sets `error` and `position`.
size_t DecodeGroups(const char* text,
                    size_t length,
                    uint8_t* out,
                    size_t capacity,
                    DecodeError* error,
                    size_t* position) {
  size_t written = 0;
  *error = DecodeError::kNone;
  for (size_t i = 0; i + 4 <= length; i += 4) {
    const auto* g = reinterpret_cast<const unsigned char*>(text + i);
    int v[4];
    for (int k = 0; k < 4; ++k)
      v[k] = DecodeChar(g[k]);
    // Only the third and fourth place may hold padding, and only in the last
    // group: "xx==" or "xxx=".
    bool pad3 = g[2] == '=';
    bool pad4 = g[3] == '=';
    for (int k = 0; k < 4; ++k) {
      bool padding_here = (k == 2 && pad3 && pad4) || (k == 3 && pad4);
      if (v[k] < 0 && !padding_here) {
        *error = (g[k] == '=') ? DecodeError::kBadPadding : DecodeError::kBadCharacter;
        *position = i + k;
        return 0;
      }
    }
    if ((pad3 || pad4) && i + 4 != length) {
      *error = DecodeError::kBadPadding;
      *position = i + 4;
      return 0;
    }
    size_t count = pad3 ? 1 : (pad4 ? 2 : 3);
    if (written + count > capacity) {
      *error = DecodeError::kTooLong;
      *position = i;
      return 0;
    }
    if (out) {
      out[written] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
      if (count > 1)
        out[written + 1] = static_cast<uint8_t>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
      if (count > 2)
        out[written + 2] = static_cast<uint8_t>(((v[2] & 0x03) << 6) | v[3]);
    }
    written += count;
  }
  return written;
}

void LogRefusal(std::string_view what, DecodeError error, size_t position, size_t length) {
  const char* reason = error == DecodeError::kBadCharacter ? "invalid character"
                       : error == DecodeError::kBadPadding ? "misplaced padding"
                                                           : "decoded data too long";
  LOG_MAIN << "Warning: base64 decode of " << what << " refused: " << reason << " at " << position
           << " of " << length;
}

}  // namespace

size_t Base64Encode(const uint8_t* data, size_t count, char* out) {
  if (!out || (!data && count > 0))
    return 0;
  platform::Base64EncodeTo(data, count, out);
  out[platform::Base64Length(count)] = '\0';
  return platform::Base64Length(count) + 1;
}

std::string Base64Encode(std::string_view bytes) {
  return platform::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
  return platform::Base64Encode(bytes.data(), bytes.size());
}

size_t Base64Decode(const char* text,
                    size_t length,
                    uint8_t* out,
                    size_t capacity,
                    std::string_view what) {
  if (!text || !out)
    return 0;
  DecodeError error;
  size_t position = 0;
  // Check the whole text before writing anything.
  DecodeGroups(text, length, nullptr, capacity, &error, &position);
  if (error != DecodeError::kNone) {
    LogRefusal(what, error, position, length);
    return 0;
  }
  return DecodeGroups(text, length, out, capacity, &error, &position);
}

std::optional<std::vector<uint8_t>> Base64DecodeBytes(std::string_view text,
                                                      std::string_view what) {
  DecodeError error;
  size_t position = 0;
  size_t count = DecodeGroups(text.data(), text.size(), nullptr, SIZE_MAX, &error, &position);
  if (error != DecodeError::kNone) {
    LogRefusal(what, error, position, text.size());
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(count);
  DecodeGroups(text.data(), text.size(), bytes.data(), count, &error, &position);
  return bytes;
}

std::optional<std::string> Base64DecodeString(std::string_view text, std::string_view what) {
  auto bytes = Base64DecodeBytes(text, what);
  if (!bytes)
    return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace vesk

#pragma once

// Constant tables of the agent's vocabulary: viewer key names, report result
// texts, login-result flag words, default thumbnails, and the layout of the
// gateway's public key (whose value is the `gateway_public_key` setting).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct KeyNameEntry {
  const char* name;
  int32_t id;
};
inline constexpr size_t kKeyNameCount = 52;
// The web viewers' 52 key names with their ids (1-36, 39-54).
const std::array<KeyNameEntry, kKeyNameCount>& KeyNameTable();

struct ReportResultText {
  int32_t result;
  const char16_t* text;
};
// The 12 report-upload result texts (results 3-14).
const std::array<ReportResultText, 12>& ReportResultTexts();
// The text of `result`; empty for an unknown result.
const char16_t* ReportResultTextOf(int32_t result);

// Login-result field separator and flag words (exact, case-sensitive).
inline constexpr std::string_view kLoginFieldSeparator = "$^$";
inline constexpr std::string_view kAvailableTrue = "AVAILABLE_TRUE";
inline constexpr std::string_view kAvailableFalse = "AVAILABLE_FALSE";
inline constexpr std::string_view kIsCafeIpTrue = "ISCAFEIP_TRUE";
inline constexpr std::string_view kIsCafeIpFalse = "ISCAFEIP_FALSE";
inline constexpr std::string_view kSessionRefreshTrue = "SESSION_REFRESH_TRUE";
inline constexpr std::string_view kSessionRefreshFalse = "SESSION_REFRESH_FALSE";
inline constexpr std::string_view kAutoTrue = "AUTO_TRUE";
inline constexpr std::string_view kAutoFalse = "AUTO_FALSE";
// True only when `field` equals `true_word` exactly.
bool LoginFlagIsSet(std::string_view field, std::string_view true_word);

// Base64 texts of the two built-in 428 x 240 baseline JPEG thumbnails
// (9596 and 7620 characters).
const std::string& DefaultThumbnailK1();
const std::string& DefaultThumbnailOther();

// The gateway's public key blob: u32 LE exponent length (4), the exponent
// (LE), u32 LE modulus length (256), the modulus (LE). 268 bytes, 360
// base64 characters.
struct GatewayPublicKey {
  std::vector<uint8_t> exponent_le;
  std::vector<uint8_t> modulus_le;
};
// Parses the base64 text; false (with `error` set) when it is missing or
// malformed.
bool ParseGatewayPublicKey(std::string_view base64_text, GatewayPublicKey* key, std::string* error);

}  // namespace vesk

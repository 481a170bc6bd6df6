#pragma once

// The packets between the agent and the local proxy (all integers
// little-endian).
//   agent → proxy  hello  u16 32 | u16 1 | u32 seq | u32 20 | "VESK_AGENT_TO_PROXY\0"
//                  event  u16 46+k+v | u16 2 | u32 seq | u32 20 | tag | u32 event |
//                         u32 k+1 | key\0 | u32 v+1 | value\0
//                  keep-alive: the bare u32 501
//   proxy → agent  i16 size (1-8192) | i16 type | 8 bytes | u32 n | text[n]

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr uint32_t kProxyKeepAlive = 501;
inline constexpr int32_t kMaxProxyPacketSize = 8192;
// Longest key and value of an event together.
inline constexpr size_t kMaxProxyEventText = 8146;
// Longest proxy text the agent keeps.
inline constexpr size_t kMaxProxyText = 1023;

std::string BuildProxyHello(uint32_t sequence);
// Nothing when key and value together are longer than kMaxProxyEventText.
std::optional<std::string> BuildProxyEvent(uint32_t sequence,
                                           int32_t event_type,
                                           std::string_view key,
                                           std::string_view value);
std::string BuildProxyKeepAlive();

enum class ProxyScanResult { kComplete, kIncomplete, kBadSize };

struct ProxyScan {
  ProxyScanResult result = ProxyScanResult::kIncomplete;
  size_t length = 0;  // bytes of the complete packet
  int16_t type = 0;
  std::string text;  // types 1 and 3: the text, up to its first NUL
};

// One packet at the start of `bytes`. A size out of 1..8192, below the 4
// bytes of size and type, or below the 16-byte header of a text packet
// (types 1 and 3) is a bad size.
ProxyScan ScanProxyPacket(std::string_view bytes);

}  // namespace vesk

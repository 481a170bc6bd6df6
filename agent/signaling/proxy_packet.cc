#include "agent/signaling/proxy_packet.h"

#include <cstring>

namespace vesk {
namespace {

constexpr char kSenderTag[] = "VESK_AGENT_TO_PROXY";  // 19 characters and NUL

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutHeader(std::string* out, uint16_t size, uint16_t type, uint32_t sequence) {
  Put16(out, size);
  Put16(out, type);
  Put32(out, sequence);
  Put32(out, sizeof(kSenderTag));
  out->append(kSenderTag, sizeof(kSenderTag));
}

uint32_t Get32(const char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

int16_t Get16(const char* p) {
  int16_t v = 0;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

std::string BuildProxyHello(uint32_t sequence) {
  std::string out;
  PutHeader(&out, 32, 1, sequence);
  return out;
}

std::optional<std::string> BuildProxyEvent(uint32_t sequence,
                                           int32_t event_type,
                                           std::string_view key,
                                           std::string_view value) {
  if (key.size() + value.size() > kMaxProxyEventText)
    return std::nullopt;
  std::string out;
  PutHeader(&out, static_cast<uint16_t>(46 + key.size() + value.size()), 2, sequence);
  Put32(&out, static_cast<uint32_t>(event_type));
  Put32(&out, static_cast<uint32_t>(key.size() + 1));
  out.append(key).push_back('\0');
  Put32(&out, static_cast<uint32_t>(value.size() + 1));
  out.append(value).push_back('\0');
  return out;
}

std::string BuildProxyKeepAlive() {
  std::string out;
  Put32(&out, kProxyKeepAlive);
  return out;
}

ProxyScan ScanProxyPacket(std::string_view bytes) {
  ProxyScan scan;
  if (bytes.size() < 2)
    return scan;
  const int16_t size = Get16(bytes.data());
  if (size <= 0 || size > kMaxProxyPacketSize || size < 4) {
    scan.result = ProxyScanResult::kBadSize;
    return scan;
  }
  if (bytes.size() < 4)
    return scan;
  const int16_t type = Get16(bytes.data() + 2);
  if ((type == 1 || type == 3) && size < 16) {
    scan.result = ProxyScanResult::kBadSize;
    return scan;
  }
  if (bytes.size() < static_cast<size_t>(size))
    return scan;
  scan.result = ProxyScanResult::kComplete;
  scan.length = static_cast<size_t>(size);
  scan.type = type;
  if (type == 1 || type == 3) {
    size_t n = Get32(bytes.data() + 12);
    n = std::min<size_t>(n, static_cast<size_t>(size) - 16);
    std::string_view text = bytes.substr(16, n);
    scan.text = std::string(text.substr(0, text.find('\0')));
  }
  return scan;
}

}  // namespace vesk

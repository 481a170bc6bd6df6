// libFuzzer target: the local proxy's stream as the proxy client reads it,
// in reads whose size the first byte chooses.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/signaling/proxy_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t read_size = 1 + data[0] * 13;
  std::string received;
  for (size_t at = 1; at < size; at += read_size) {
    received.append(reinterpret_cast<const char*>(data + at), std::min(read_size, size - at));
    for (;;) {
      vesk::ProxyScan scan = vesk::ScanProxyPacket(received);
      if (scan.result == vesk::ProxyScanResult::kBadSize)
        return 0;  // the link would close here
      if (scan.result == vesk::ProxyScanResult::kIncomplete)
        break;
      if (scan.length < 4 || scan.length > received.size() ||
          scan.length > static_cast<size_t>(vesk::kMaxProxyPacketSize) ||
          ((scan.type == 1 || scan.type == 3) && scan.text.size() > scan.length - 16))
        __builtin_trap();
      received.erase(0, scan.length);
    }
  }
  return 0;
}

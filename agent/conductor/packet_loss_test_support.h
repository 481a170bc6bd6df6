#pragma once

// Random loss of UDP packets on loopback, for tests and benchmarks that run
// in a network namespace of their own (root inside it): one nftables table
// that drops `percent` % of the outgoing UDP packets, both ways on loopback.

#include <cstdlib>
#include <string>

namespace vesk::test {

inline bool RunQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// 0 removes the table. False when nftables refused a step.
inline bool SetUdpLoss(int percent) {
  RunQuietly("nft delete table inet vesk_loss");
  if (percent == 0)
    return true;
  return RunQuietly("nft add table inet vesk_loss") &&
         RunQuietly("nft add chain inet vesk_loss out '{ type filter hook output priority 0; }'") &&
         RunQuietly("nft add rule inet vesk_loss out 'meta l4proto udp numgen random mod 100 < " +
                    std::to_string(percent) + " drop'");
}

}  // namespace vesk::test

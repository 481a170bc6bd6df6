#include "agent/login/peer_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

// "0100007F:9972" (tcp) or "0000000000000000FFFF00000100007F:9972" (tcp6):
// the address words are printed as the raw 32-bit values, the port in host
// order.
bool ParseEndpoint(std::string_view text, uint32_t* addr_raw, uint16_t* port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view addr = text.substr(0, colon);
  std::string port_text(text.substr(colon + 1));
  if (addr.size() == 32) {
    if (addr.substr(0, 24) != "0000000000000000FFFF0000")
      return false;
    addr = addr.substr(24);
  }
  if (addr.size() != 8 || port_text.size() != 4)
    return false;
  char* end = nullptr;
  std::string addr_text(addr);
  unsigned long a = std::strtoul(addr_text.c_str(), &end, 16);
  if (*end != '\0')
    return false;
  unsigned long p = std::strtoul(port_text.c_str(), &end, 16);
  if (*end != '\0')
    return false;
  *addr_raw = static_cast<uint32_t>(a);
  *port = static_cast<uint16_t>(p);
  return true;
}

std::string ReadWholeFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<uint32_t> FindTcpPeerUid(std::string_view table,
                                       const sockaddr_in& peer,
                                       const sockaddr_in& local) {
  const uint16_t peer_port = ntohs(peer.sin_port);
  const uint16_t local_port = ntohs(local.sin_port);
  size_t line_start = 0;
  while (line_start < table.size()) {
    size_t line_end = table.find('\n', line_start);
    if (line_end == std::string_view::npos)
      line_end = table.size();
    std::istringstream row{std::string(table.substr(line_start, line_end - line_start))};
    line_start = line_end + 1;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::vector<std::string> fields;
    std::string f;
    while (fields.size() < 8 && row >> f)
      fields.push_back(f);
    if (fields.size() < 8)
      continue;
    uint32_t la, ra;
    uint16_t lp, rp;
    if (!ParseEndpoint(fields[1], &la, &lp) || !ParseEndpoint(fields[2], &ra, &rp))
      continue;
    if (la != peer.sin_addr.s_addr || lp != peer_port)
      continue;
    if (ra != local.sin_addr.s_addr || rp != local_port)
      continue;
    char* end = nullptr;
    unsigned long uid = std::strtoul(fields[7].c_str(), &end, 10);
    if (*end != '\0')
      continue;
    return static_cast<uint32_t>(uid);
  }
  return std::nullopt;
}

std::optional<uint32_t> LoopbackPeerUid(int fd) {
  sockaddr_in peer{}, local{};
  socklen_t peer_len = sizeof(peer), local_len = sizeof(local);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return std::nullopt;
  if (peer.sin_family != AF_INET || local.sin_family != AF_INET)
    return std::nullopt;
  // 127.0.0.0/8 only.
  if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127)
    return std::nullopt;
  if (auto uid = FindTcpPeerUid(ReadWholeFile("/proc/net/tcp"), peer, local))
    return uid;
  return FindTcpPeerUid(ReadWholeFile("/proc/net/tcp6"), peer, local);
}

bool IsPeerOfCurrentUser(int fd) {
  std::optional<uint32_t> uid = LoopbackPeerUid(fd);
  return uid && *uid == static_cast<uint32_t>(getuid());
}

}  // namespace vesk

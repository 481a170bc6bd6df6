#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk {

// Finds the owner of the TCP socket whose local end is |peer| and whose remote
// end is |local| (the other end of a connection we accepted at |local|) in the
// text of /proc/net/tcp or /proc/net/tcp6 (IPv4-mapped rows). Returns its uid,
// or nothing when no row matches.
std::optional<uint32_t> FindTcpPeerUid(std::string_view proc_net_tcp,
                                       const sockaddr_in& peer,
                                       const sockaddr_in& local);

// Looks the owner of the connected socket |fd|'s other end up in the system's
// connection tables. Nothing when it is not a loopback IPv4 peer or cannot be
// found.
std::optional<uint32_t> LoopbackPeerUid(int fd);

// True when the other end of |fd| is a loopback socket owned by this user.
bool IsPeerOfCurrentUser(int fd);

}  // namespace vesk

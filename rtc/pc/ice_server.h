#pragma once

#include <string>
#include <vector>

namespace rtc {

struct IceServer {
  std::string uri;                // deprecated single-URI form
  std::vector<std::string> urls;  // "stun:host[:port]", "turn(s):host[:port][?transport=udp|tcp]"
  std::string username;
  std::string password;
};
using IceServers = std::vector<IceServer>;

// The engine's form of the ICE servers: one STUN URI (the first; the engine
// takes only one) and any number of TURN URIs with the credentials
// percent-encoded into them. These URIs carry secrets: never log them.
struct EngineIceServers {
  std::string stun_server;                // "stun://host:port" or empty
  std::vector<std::string> turn_servers;  // "turn://user:pass@host:port?transport=udp"
  int ignored_stun_servers = 0;
};

// Checks and translates; false with `error` set when a URL is malformed (bad
// scheme, host or port) or a TURN server lacks a username or password.
bool TranslateIceServers(const IceServers& servers, EngineIceServers* out, std::string* error);

std::string PercentEncode(const std::string& text);

}  // namespace rtc

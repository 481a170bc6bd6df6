#include "rtc/pc/ice_server.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace rtc {
namespace {

bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253)
    return false;
  if (host.front() == '[')
    return host.back() == ']' && host.size() > 2 &&
           host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_')
      return false;
  return true;
}

// Splits "host[:port]" ("[v6]:port" for IPv6); false on a malformed port.
bool SplitHostPort(const std::string& hostport, std::string* host, int* port) {
  std::string port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos)
      return false;
    *host = hostport.substr(0, close + 1);
    std::string rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':')
        return false;
      port_text = rest.substr(1);
      if (port_text.empty())
        return false;
    }
  } else {
    size_t colon = hostport.find(':');
    *host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = hostport.substr(colon + 1);
      if (port_text.empty())
        return false;
    }
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *port = std::atoi(port_text.c_str());
    if (*port < 1 || *port > 65535)
      return false;
  }
  return ValidHost(*host);
}

}  // namespace

std::string PercentEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

bool TranslateIceServers(const IceServers& servers, EngineIceServers* out, std::string* error) {
  *out = EngineIceServers();
  for (const IceServer& server : servers) {
    std::vector<std::string> urls = server.urls;
    if (urls.empty() && !server.uri.empty())
      urls.push_back(server.uri);
    for (const std::string& url : urls) {
      size_t colon = url.find(':');
      std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
      if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") {
        *error = "Invalid ICE server URL scheme.";
        return false;
      }
      std::string rest = url.substr(colon + 1);
      if (rest.rfind("//", 0) == 0)
        rest = rest.substr(2);
      std::string transport;
      size_t query = rest.find('?');
      if (query != std::string::npos) {
        std::string q = rest.substr(query + 1);
        rest = rest.substr(0, query);
        if (q == "transport=udp" || q == "transport=tcp")
          transport = q.substr(10);
        else {
          *error = "Invalid ICE server transport.";
          return false;
        }
      }
      std::string host;
      bool secure = scheme == "stuns" || scheme == "turns";
      int port = secure ? 5349 : 3478;
      if (!SplitHostPort(rest, &host, &port)) {
        *error = "Invalid ICE server host or port.";
        return false;
      }
      std::string hostport = host + ":" + std::to_string(port);
      if (scheme == "stun" || scheme == "stuns") {
        if (!transport.empty()) {
          *error = "A STUN URL takes no transport.";
          return false;
        }
        if (out->stun_server.empty())
          out->stun_server = "stun://" + hostport;
        else
          ++out->ignored_stun_servers;
        continue;
      }
      if (server.username.empty() || server.password.empty()) {
        *error = "TURN server without username or password.";
        return false;
      }
      std::string uri = scheme + "://" + PercentEncode(server.username) + ":" +
                        PercentEncode(server.password) + "@" + hostport;
      if (!transport.empty())
        uri += "?transport=" + transport;
      out->turn_servers.push_back(uri);
    }
  }
  return true;
}

}  // namespace rtc

#pragma once

// What the local proxy client calls on the controller (UI thread).

#include <string>

namespace vesk {

class ProxyConnectionClient;

class IMWforProxyConnCli {
 public:
  virtual ~IMWforProxyConnCli() = default;
  virtual void RegisterClient(ProxyConnectionClient* client) = 0;
  // The proxy's answer to a start-game request ("GameStartResult").
  virtual void OnGameStartResult(const std::string& command, std::string text) = 0;
};

}  // namespace vesk

#pragma once

// A stand-in for the local proxy on 127.0.0.1, on a thread of its own, with
// its own packet reader and writer: records the agent's hellos, events and
// keep-alives (a first 32-bit word of 501 is a keep-alive), and sends texts,
// game-start results and bad packets on demand. Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/scoped_fd.h"
#include "rtc/base/mutex.h"

namespace vesk::proxy {

struct AgentPacket {
  enum Kind { kHello, kEvent, kKeepAlive } kind = kHello;
  uint32_t sequence = 0;
  std::string tag;
  uint32_t event = 0;
  std::string key;
  std::string value;
};

class FakeProxy {
 public:
  FakeProxy() = default;
  ~FakeProxy();

  // Listens on `port` (0: the system chooses); returns the port, 0 on failure.
  int Start(int port = 0);
  void Stop();
  int port() const { return port_; }

  std::vector<AgentPacket> Packets() const;
  int Count(AgentPacket::Kind kind) const;
  int connections() const { return connections_; }
  // Bytes it could not read (a bad packet from the agent).
  std::string error() const;

  // A packet of the proxy's: size, type, 8 bytes, u32 text length, text.
  static std::string Packet(int16_t type, const std::string& text);
  void Send(const std::string& bytes);
  void CloseConnection();

 private:
  void Run();
  void Read(const std::string& bytes);

  platform::ScopedFd listen_fd_;
  platform::ScopedFd conn_fd_;
  std::atomic<int> port_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable rtc::Mutex mutex_;
  std::vector<AgentPacket> packets_ RTC_GUARDED_BY(mutex_);
  std::vector<std::string> outbox_ RTC_GUARDED_BY(mutex_);
  bool close_ RTC_GUARDED_BY(mutex_) = false;
  std::string error_ RTC_GUARDED_BY(mutex_);
  // The proxy's thread only.
  std::string inbound_;
};

}  // namespace vesk::proxy

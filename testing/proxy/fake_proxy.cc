#include "testing/proxy/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "testing/net/loopback_listener.h"

namespace vesk::proxy {
namespace {

uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

std::string Bytes(uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

FakeProxy::~FakeProxy() {
  Stop();
}

int FakeProxy::Start(int port) {
  int bound = 0;
  listen_fd_ = testing_net::ListenOnLoopback(port, &bound);
  if (!listen_fd_.is_valid())
    return 0;
  port_ = bound;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return port_;
}

void FakeProxy::Stop() {
  if (!thread_.joinable())
    return;
  stop_ = true;
  thread_.join();
  conn_fd_.reset();
  listen_fd_.reset();
}

std::vector<AgentPacket> FakeProxy::Packets() const {
  rtc::MutexLock lock(&mutex_);
  return packets_;
}

int FakeProxy::Count(AgentPacket::Kind kind) const {
  rtc::MutexLock lock(&mutex_);
  int n = 0;
  for (const AgentPacket& p : packets_)
    n += p.kind == kind;
  return n;
}

std::string FakeProxy::error() const {
  rtc::MutexLock lock(&mutex_);
  return error_;
}

std::string FakeProxy::Packet(int16_t type, const std::string& text) {
  std::string out = Bytes(static_cast<uint16_t>(16 + text.size()), 2);
  out += Bytes(static_cast<uint16_t>(type), 2);
  out += std::string(8, '\0');
  out += Bytes(static_cast<uint32_t>(text.size()), 4);
  return out + text;
}

void FakeProxy::Send(const std::string& bytes) {
  rtc::MutexLock lock(&mutex_);
  outbox_.push_back(bytes);
}

void FakeProxy::CloseConnection() {
  rtc::MutexLock lock(&mutex_);
  close_ = true;
}

void FakeProxy::Read(const std::string& bytes) {
  inbound_ += bytes;
  for (;;) {
    if (inbound_.size() < 4)
      return;
    if (U32(inbound_, 0) == 501) {
      rtc::MutexLock lock(&mutex_);
      AgentPacket keep_alive;
      keep_alive.kind = AgentPacket::kKeepAlive;
      packets_.push_back(keep_alive);
      inbound_.erase(0, 4);
      continue;
    }
    const uint16_t size = U16(inbound_, 0);
    const uint16_t type = U16(inbound_, 2);
    if (size < 32 || (type != 1 && type != 2)) {
      rtc::MutexLock lock(&mutex_);
      error_ = "bad packet of size " + std::to_string(size) + " type " + std::to_string(type);
      inbound_.clear();
      return;
    }
    if (inbound_.size() < size)
      return;
    const std::string p = inbound_.substr(0, size);
    inbound_.erase(0, size);
    AgentPacket packet;
    packet.kind = type == 1 ? AgentPacket::kHello : AgentPacket::kEvent;
    packet.sequence = U32(p, 4);
    const uint32_t tag_length = U32(p, 8);
    auto text = [&p](size_t at, uint32_t length_with_nul) {
      return length_with_nul ? p.substr(at, length_with_nul - 1) : std::string();
    };
    packet.tag = text(12, tag_length);
    if (type == 2) {
      packet.event = U32(p, 32);
      const uint32_t k = U32(p, 36);
      packet.key = text(40, k);
      const uint32_t v = U32(p, 40 + k);
      packet.value = text(44 + k, v);
    }
    rtc::MutexLock lock(&mutex_);
    packets_.push_back(packet);
  }
}

void FakeProxy::Run() {
  while (!stop_) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {conn_fd_.get(), POLLIN, 0}};
    poll(fds, conn_fd_.is_valid() ? 2 : 1, 20);
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conn_fd_.reset(fd);
        inbound_.clear();
        ++connections_;
        continue;
      }
    }
    if (conn_fd_.is_valid() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[16384];
      ssize_t n = recv(conn_fd_.get(), buffer, sizeof(buffer), 0);
      if (n <= 0) {
        conn_fd_.reset();
      } else {
        Read(std::string(buffer, static_cast<size_t>(n)));
      }
    }
    std::vector<std::string> outbox;
    bool close_now = false;
    {
      rtc::MutexLock lock(&mutex_);
      outbox.swap(outbox_);
      close_now = close_;
      close_ = false;
    }
    for (const std::string& bytes : outbox) {
      if (conn_fd_.is_valid())
        (void)!send(conn_fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (close_now && conn_fd_.is_valid()) {
      conn_fd_.reset();
    }
  }
}

}  // namespace vesk::proxy

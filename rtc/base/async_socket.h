#pragma once

// Asynchronous TCP client socket and host-name resolver on a thread's Asio
// loop. Every callback runs on that loop; none runs after Close() or after
// the object is destroyed.
//
// The socket keeps an output queue: Send() appends a whole message and the
// queue is written out in order as the socket takes it, so a partial write
// never cuts a message and later messages never overtake earlier ones. Only
// an error of the socket itself or a queue over its bound ends the
// connection.
//
// Error numbers handed to the callbacks are the Winsock numbers the rest of
// the agent logs and sends (10061 refused, 10054 reset, ...), see
// WinsockError().

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace rtc {

// Winsock error numbers the agent uses by name.
inline constexpr int kWsaConnRefused = 10061;
inline constexpr int kWsaConnReset = 10054;

// The Winsock number of an errno value (ECONNREFUSED 10061, ECONNRESET 10054,
// ECONNABORTED 10053, ETIMEDOUT 10060, ENETUNREACH 10051, EHOSTUNREACH 10065,
// ENETDOWN 10050, EPIPE 10058); 10000 + errno for any other.
int WinsockError(int errno_value);

// "a.b.c.d:port" (or "[v6]:port").
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

class AsyncResolver {
 public:
  explicit AsyncResolver(asio::io_context& io);
  ~AsyncResolver();
  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // Resolves `host`; `done` gets 0 and the first address, or an error number.
  void Start(const std::string& host,
             uint16_t port,
             std::function<void(int error, asio::ip::tcp::endpoint)> done);
  // Drops a resolution in flight without calling back.
  void Destroy();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class AsyncTcpSocket {
 public:
  enum State { kClosed, kConnecting, kConnected };

  // Largest number of bytes waiting in the output queue; a Send beyond it
  // fails and closes the socket.
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

  explicit AsyncTcpSocket(asio::io_context& io);
  ~AsyncTcpSocket();
  AsyncTcpSocket(const AsyncTcpSocket&) = delete;
  AsyncTcpSocket& operator=(const AsyncTcpSocket&) = delete;

  // Called on the loop. on_read gets every block received.
  std::function<void()> on_connect;
  std::function<void(std::string_view bytes)> on_read;
  // The connection ended or could not be made: 0 for an orderly close by the
  // peer, else the Winsock number of the error.
  std::function<void(int error)> on_close;

  // Starts a non-blocking connect. False (and the socket stays closed) when
  // it cannot be started at once.
  bool Connect(const asio::ip::tcp::endpoint& remote);
  // Queues `bytes` as one whole message. False, without queuing, when the
  // socket is not connected or the queue would pass its bound (the socket is
  // then closed and on_close is called).
  bool Send(std::string_view bytes);
  // Closes without calling on_close. Queued bytes are dropped.
  void Close();
  // SO_SNDBUF (the system may give less).
  void SetSendBuffer(int bytes);

  State state() const;
  int error() const;
  // The remote address as text ("" when not connected).
  std::string remote_text() const;
  // The native descriptor (-1 when closed).
  int native_handle();
  size_t queued_bytes() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace rtc

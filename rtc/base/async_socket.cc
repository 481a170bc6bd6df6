#include "rtc/base/async_socket.h"

#include <cerrno>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace rtc {

int WinsockError(int errno_value) {
  switch (errno_value) {
    case 0:
      return 0;
    case ECONNREFUSED:
      return kWsaConnRefused;
    case ECONNRESET:
      return kWsaConnReset;
    case ECONNABORTED:
      return 10053;
    case ETIMEDOUT:
      return 10060;
    case ENETUNREACH:
      return 10051;
    case EHOSTUNREACH:
      return 10065;
    case ENETDOWN:
      return 10050;
    case EPIPE:
      return 10058;
    default:
      return 10000 + errno_value;
  }
}

namespace {

int ErrorOf(const std::error_code& ec) {
  if (!ec)
    return 0;
  if (ec == asio::error::eof)
    return 0;
  if (ec.category() == asio::system_category() || ec.category() == std::generic_category())
    return WinsockError(ec.value());
  return 10000 + ec.value();
}

}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6())
    host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// ---- resolver -----------------------------------------------------------------

struct AsyncResolver::Shared {
  explicit Shared(asio::io_context& io) : resolver(io) {}
  asio::ip::tcp::resolver resolver;
  bool active = false;
};

AsyncResolver::AsyncResolver(asio::io_context& io) : shared_(std::make_shared<Shared>(io)) {}

AsyncResolver::~AsyncResolver() {
  Destroy();
}

void AsyncResolver::Start(const std::string& host,
                          uint16_t port,
                          std::function<void(int, asio::ip::tcp::endpoint)> done) {
  shared_->active = true;
  std::shared_ptr<Shared> shared = shared_;
  shared_->resolver.async_resolve(
      host, std::to_string(port),
      [shared, done = std::move(done)](const std::error_code& ec,
                                       const asio::ip::tcp::resolver::results_type& results) {
        if (!shared->active)
          return;
        shared->active = false;
        if (ec || results.empty()) {
          done(ec ? (ec.value() ? ec.value() : -1) : -1, {});
          return;
        }
        done(0, results.begin()->endpoint());
      });
}

void AsyncResolver::Destroy() {
  if (!shared_)
    return;
  shared_->active = false;
  shared_->resolver.cancel();
}

// ---- socket -------------------------------------------------------------------

struct AsyncTcpSocket::Shared {
  explicit Shared(asio::io_context& io) : socket(io) {}
  AsyncTcpSocket* owner = nullptr;
  asio::ip::tcp::socket socket;
  State state = kClosed;
  int error = 0;
  std::string remote;
  std::deque<std::string> queue;
  size_t queued = 0;
  bool writing = false;
  // Changes at every Connect and Close, so handlers of an earlier connection
  // do nothing.
  uint64_t generation = 0;
  char buffer[65536];
};

AsyncTcpSocket::AsyncTcpSocket(asio::io_context& io) : shared_(std::make_shared<Shared>(io)) {
  shared_->owner = this;
}

AsyncTcpSocket::~AsyncTcpSocket() {
  Close();
  shared_->owner = nullptr;
}

// The loop's side of one connection, written as free functions over the
// shared state so that no handler touches the socket object once it is gone.
namespace {

template <class S>
void Fail(const std::shared_ptr<S>& s, int error) {
  if (s->state == AsyncTcpSocket::kClosed)
    return;
  s->state = AsyncTcpSocket::kClosed;
  s->error = error;
  ++s->generation;
  std::error_code ignored;
  s->socket.close(ignored);
  s->queue.clear();
  s->queued = 0;
  s->writing = false;
  if (s->owner && s->owner->on_close)
    s->owner->on_close(error);
}

template <class S>
void ReadMore(const std::shared_ptr<S>& s) {
  const uint64_t generation = s->generation;
  s->socket.async_read_some(
      asio::buffer(s->buffer, sizeof(s->buffer)),
      [s, generation](const std::error_code& ec, size_t n) {
        if (s->generation != generation || s->state != AsyncTcpSocket::kConnected)
          return;
        if (ec) {
          Fail(s, ErrorOf(ec));
          return;
        }
        if (s->owner && s->owner->on_read)
          s->owner->on_read(std::string_view(s->buffer, n));
        // The callback may have closed the socket or started a new connection.
        if (s->generation == generation && s->state == AsyncTcpSocket::kConnected)
          ReadMore(s);
      });
}

template <class S>
void WriteNext(const std::shared_ptr<S>& s) {
  if (s->writing || s->queue.empty() || s->state != AsyncTcpSocket::kConnected)
    return;
  s->writing = true;
  const uint64_t generation = s->generation;
  asio::async_write(s->socket, asio::buffer(s->queue.front()),
                    [s, generation](const std::error_code& ec, size_t) {
                      if (s->generation != generation)
                        return;
                      s->writing = false;
                      if (ec) {
                        Fail(s, ErrorOf(ec));
                        return;
                      }
                      s->queued -= s->queue.front().size();
                      s->queue.pop_front();
                      WriteNext(s);
                    });
}

}  // namespace

bool AsyncTcpSocket::Connect(const asio::ip::tcp::endpoint& remote) {
  Close();
  std::error_code ec;
  shared_->socket.open(remote.protocol(), ec);
  if (ec) {
    shared_->error = ErrorOf(ec);
    return false;
  }
  shared_->state = kConnecting;
  shared_->error = 0;
  const uint64_t generation = ++shared_->generation;
  std::shared_ptr<Shared> s = shared_;
  s->socket.async_connect(remote, [s, generation](const std::error_code& ec) {
    if (s->generation != generation || s->state != kConnecting)
      return;
    if (ec) {
      Fail(s, ErrorOf(ec));
      return;
    }
    s->state = kConnected;
    std::error_code ignored;
    asio::ip::tcp::endpoint peer = s->socket.remote_endpoint(ignored);
    s->remote = ignored ? std::string() : EndpointText(peer);
    s->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (s->owner && s->owner->on_connect)
      s->owner->on_connect();
    if (s->generation == generation && s->state == kConnected) {
      ReadMore(s);
      WriteNext(s);
    }
  });
  return true;
}

bool AsyncTcpSocket::Send(std::string_view bytes) {
  if (shared_->state != kConnected)
    return false;
  if (shared_->queued + bytes.size() > kMaxQueuedBytes) {
    Fail(shared_, 10055);  // WSAENOBUFS
    return false;
  }
  if (bytes.empty())
    return true;
  shared_->queue.emplace_back(bytes);
  shared_->queued += bytes.size();
  WriteNext(shared_);
  return true;
}

void AsyncTcpSocket::Close() {
  if (shared_->state == kClosed && !shared_->socket.is_open())
    return;
  shared_->state = kClosed;
  ++shared_->generation;
  std::error_code ignored;
  shared_->socket.close(ignored);
  shared_->queue.clear();
  shared_->queued = 0;
  shared_->writing = false;
  shared_->remote.clear();
}

void AsyncTcpSocket::SetSendBuffer(int bytes) {
  std::error_code ignored;
  shared_->socket.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
}

AsyncTcpSocket::State AsyncTcpSocket::state() const {
  return shared_->state;
}

int AsyncTcpSocket::error() const {
  return shared_->error;
}

std::string AsyncTcpSocket::remote_text() const {
  return shared_->remote;
}

int AsyncTcpSocket::native_handle() {
  return shared_->socket.is_open() ? shared_->socket.native_handle() : -1;
}

size_t AsyncTcpSocket::queued_bytes() const {
  return shared_->queued;
}

}  // namespace rtc

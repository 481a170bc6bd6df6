#include "testing/viewer/signaling_relay.h"

#include <asio.hpp>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace vesk::viewer {
namespace {

constexpr size_t kMaxRequest = 1 << 20;

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Handler = std::function<void(const std::string&,
                                     const std::string&,
                                     const std::string&,
                                     std::string*,
                                     std::string*,
                                     std::string*)>;
  Connection(asio::ip::tcp::socket socket, Handler handler)
      : socket_(std::move(socket)), handler_(std::move(handler)) {}

  void Start() { ReadHead(); }

 private:
  void ReadHead() {
    auto self = shared_from_this();
    asio::async_read_until(socket_, asio::dynamic_buffer(data_, kMaxRequest), "\r\n\r\n",
                           [self](std::error_code ec, size_t head) {
                             if (!ec)
                               self->OnHead(head);
                           });
  }

  void OnHead(size_t head) {
    std::istringstream in(data_.substr(0, head));
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    first >> method_ >> path_;
    size_t length = 0;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      std::string lower = line;
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("content-length:", 0) == 0)
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    if (length > kMaxRequest)
      return;
    body_ = data_.substr(head);
    if (body_.size() >= length) {
      body_.resize(length);
      Respond();
      return;
    }
    auto self = shared_from_this();
    size_t missing = length - body_.size();
    extra_.resize(missing);
    asio::async_read(socket_, asio::buffer(extra_), [self](std::error_code ec, size_t) {
      if (ec)
        return;
      self->body_ += self->extra_;
      self->Respond();
    });
  }

  void Respond() {
    std::string status = "200 OK", type = "application/json", reply;
    handler_(method_, path_, body_, &status, &type, &reply);
    out_ = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
           std::to_string(reply.size()) + "\r\n\r\n" + reply;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_), [self](std::error_code, size_t) {
      std::error_code ignored;
      self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
  }

  asio::ip::tcp::socket socket_;
  Handler handler_;
  std::string data_, method_, path_, body_, extra_, out_;
};

}  // namespace

struct SignalingRelay::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  void Accept(SignalingRelay* relay) {
    acceptor.async_accept([this, relay](std::error_code ec, asio::ip::tcp::socket socket) {
      if (ec)
        return;
      std::make_shared<Connection>(std::move(socket), [relay](const std::string& m,
                                                              const std::string& p,
                                                              const std::string& b, std::string* s,
                                                              std::string* t, std::string* r) {
        relay->OnRequest(m, p, b, s, t, r);
      })->Start();
      Accept(relay);
    });
  }
};

SignalingRelay::SignalingRelay(std::string page_dir, std::string index_file)
    : page_dir_(std::move(page_dir)), index_file_(std::move(index_file)) {}

SignalingRelay::~SignalingRelay() {
  Stop();
}

int SignalingRelay::Start(int port, std::string* error) {
  impl_ = std::make_unique<Impl>();
  std::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<uint16_t>(port));
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    impl_->acceptor.bind(endpoint, ec);
  if (!ec)
    impl_->acceptor.listen(64, ec);
  if (ec) {
    if (error)
      *error = ec.message();
    impl_.reset();
    return 0;
  }
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->Accept(this);
  thread_ = std::thread([this] { impl_->io.run(); });
  return port_;
}

void SignalingRelay::Stop() {
  if (!impl_)
    return;
  impl_->io.stop();
  if (thread_.joinable())
    thread_.join();
  impl_.reset();
}

std::string SignalingRelay::PageUrl(const std::string& file) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
}

void SignalingRelay::SendToPage(const std::string& text) {
  platform::MutexLock lock(&mutex_);
  to_page_.push_back(text);
}

bool SignalingRelay::WaitFromPage(std::string* text, int timeout_ms) {
  platform::MutexLock lock(&mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (from_page_.empty() && cv_.WaitUntil(&mutex_, deadline)) {
  }
  if (from_page_.empty())
    return false;
  *text = from_page_.front();
  from_page_.pop_front();
  return true;
}

std::string SignalingRelay::LatestReport() const {
  platform::MutexLock lock(&mutex_);
  return report_;
}

bool SignalingRelay::WaitForReport(const std::function<bool(const std::string&)>& done,
                                   int timeout_ms) {
  platform::MutexLock lock(&mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (report_.empty() || !done(report_)) {
    if (!cv_.WaitUntil(&mutex_, deadline))
      return !report_.empty() && done(report_);
  }
  return true;
}

void SignalingRelay::OnRequest(const std::string& method,
                               const std::string& target,
                               const std::string& body,
                               std::string* status,
                               std::string* type,
                               std::string* reply) {
  // The page may be opened with a query ("index.html?view=web"): it names
  // the same file.
  const size_t query_at = target.find('?');
  const std::string path = target.substr(0, query_at);
  if (routes_) {
    Request request{method, path, query_at == std::string::npos ? "" : target.substr(query_at + 1),
                    body};
    Response response;
    if (routes_(request, &response)) {
      *status = response.status;
      *type = response.type;
      *reply = std::move(response.body);
      return;
    }
  }
  if (method == "GET" && path == "/poll") {
    platform::MutexLock lock(&mutex_);
    *reply = "[";
    for (size_t i = 0; i < to_page_.size(); ++i)
      *reply += (i ? "," : "") + JsonQuote(to_page_[i]);
    *reply += "]";
    to_page_.clear();
    return;
  }
  if (method == "POST" && (path == "/signal" || path == "/report")) {
    platform::MutexLock lock(&mutex_);
    if (path == "/signal")
      from_page_.push_back(body);
    else
      report_ = body;
    cv_.NotifyAll();
    *reply = "{}";
    return;
  }
  if (method == "GET") {
    std::string file = path == "/" ? index_file_ : path.substr(1);
    if (file.find('/') == std::string::npos && file.find("..") == std::string::npos &&
        !file.empty()) {
      std::ifstream in(page_dir_ + "/" + file, std::ios::binary);
      if (in) {
        std::ostringstream content;
        content << in.rdbuf();
        *reply = content.str();
        auto ends_with = [&file](const char* end) {
          const size_t n = std::strlen(end);
          return file.size() > n && file.compare(file.size() - n, n, end) == 0;
        };
        *type = ends_with(".js")    ? "text/javascript"
                : ends_with(".css") ? "text/css"
                                    : "text/html; charset=utf-8";
        return;
      }
    }
  }
  *status = "404 Not Found";
  *type = "text/plain";
  *reply = "not found";
}

}  // namespace vesk::viewer

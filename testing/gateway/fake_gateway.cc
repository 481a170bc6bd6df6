#include "testing/gateway/fake_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/net/loopback_listener.h"

namespace vesk::gateway {
namespace {

std::vector<uint8_t> Fresh(size_t n) {
  std::vector<uint8_t> out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

}  // namespace

FakeGateway::FakeGateway() : FakeGateway(Options{}) {}

FakeGateway::FakeGateway(Options options) : options_(std::move(options)) {
  if (options_.gateway_key_pem.empty())
    options_.gateway_key_pem = TestKeyDir() + "gateway_key.pem";
  if (options_.session_key_pem.empty())
    options_.session_key_pem = TestKeyDir() + "session_key.pem";
}

FakeGateway::~FakeGateway() {
  Stop();
}

int FakeGateway::Start() {
  if (!gateway_key_.Load(options_.gateway_key_pem) ||
      !session_key_.Load(options_.session_key_pem)) {
    start_error_ =
        "cannot read the keys " + options_.gateway_key_pem + ", " + options_.session_key_pem;
    std::fprintf(stderr, "gateway: %s\n", start_error_.c_str());
    return 0;
  }
  int port = 0;
  listen_fd_ = testing_net::ListenOnLoopback(options_.port, &port);
  if (!listen_fd_.is_valid()) {
    start_error_ =
        "cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + std::strerror(errno);
    return 0;
  }
  port_ = port;
  if (!platform::CreatePipe(&wake_read_, &wake_write_, O_CLOEXEC | O_NONBLOCK))
    return 0;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return port_;
}

void FakeGateway::Stop() {
  if (!thread_.joinable())
    return;
  stop_ = true;
  (void)!write(wake_write_.get(), "x", 1);
  thread_.join();
  listen_fd_.reset();
  conn_fd_.reset();
  wake_read_.reset();
  wake_write_.reset();
  connected_ = false;
}

std::string FakeGateway::GatewayKeyText() const {
  return ToBase64(gateway_key_.PublicBlob());
}

void FakeGateway::On(const std::string& command, Handler handler) {
  rtc::MutexLock lock(&mutex_);
  handlers_[command] = std::move(handler);
}

std::vector<Frame> FakeGateway::Received() const {
  rtc::MutexLock lock(&mutex_);
  return received_;
}

int FakeGateway::Count(const std::string& command) const {
  rtc::MutexLock lock(&mutex_);
  int n = 0;
  for (const Frame& f : received_)
    n += f.request && f.command == command;
  return n;
}

bool FakeGateway::WaitFor(const std::string& command,
                          int count,
                          Frame* out,
                          std::chrono::milliseconds limit) {
  bool ok = test::WaitUntil([&] { return Count(command) >= count; }, limit);
  if (ok && out) {
    rtc::MutexLock lock(&mutex_);
    int seen = 0;
    for (const Frame& f : received_) {
      if (f.request && f.command == command && ++seen == count)
        *out = f;
    }
  }
  return ok;
}

std::string FakeGateway::last_token() const {
  rtc::MutexLock lock(&mutex_);
  return token_;
}

std::string FakeGateway::framing_error() const {
  rtc::MutexLock lock(&mutex_);
  return framing_error_;
}

void FakeGateway::Post(std::function<void()> task) {
  rtc::MutexLock lock(&mutex_);
  tasks_.push_back(std::move(task));
  (void)!write(wake_write_.get(), "x", 1);
}

int FakeGateway::SendRequest(const std::string& path, const std::string& body, int seq) {
  if (seq < 0)
    seq = next_seq_++;
  Post([this, path, body, seq] { Write(WriteRequest(path, seq, body)); });
  return seq;
}

std::optional<Frame> FakeGateway::ReplyTo(int seq) const {
  rtc::MutexLock lock(&mutex_);
  for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
    if (!it->request && it->seq == seq)
      return *it;
  }
  return std::nullopt;
}

std::vector<FakeGateway::Room> FakeGateway::Rooms() const {
  rtc::MutexLock lock(&mutex_);
  return rooms_;
}

int FakeGateway::SendNotify(const std::string& command,
                            const std::string& room_id,
                            const std::vector<std::string>& messages) {
  std::string body = "<Request>\n<Command>" + command + "</Command>\n";
  if (!room_id.empty())
    body += "<RoomId>" + EscapeText(room_id) + "</RoomId>\n";
  body += "<Messages type=\"array\">\n";
  for (const std::string& m : messages)
    body += "<Value>" + m + "</Value>\n";
  body += "</Messages>\n</Request>\n";
  return SendRequest("/VeskSignaling/NotifySignaling", body);
}

void FakeGateway::SendRaw(const std::string& bytes) {
  Post([this, bytes] { Write(bytes); });
}

void FakeGateway::SetSplitWrites(size_t chunk, int pause_ms) {
  Post([this, chunk, pause_ms] {
    split_ = chunk;
    split_pause_ms_ = pause_ms;
  });
}

void FakeGateway::HoldWrites() {
  Post([this] { holding_ = true; });
}

void FakeGateway::Flush() {
  Post([this] {
    holding_ = false;
    std::string bytes;
    bytes.swap(held_);
    WriteNow(bytes);
  });
}

void FakeGateway::PauseReading(bool paused) {
  Post([this, paused] { reading_paused_ = paused; });
}

void FakeGateway::CloseConnection() {
  Post([this] {
    conn_fd_.reset();
    connected_ = false;
  });
}

void FakeGateway::ResetConnection() {
  Post([this] {
    if (!conn_fd_.is_valid())
      return;
    linger hard{1, 0};
    setsockopt(conn_fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    conn_fd_.reset();
    connected_ = false;
  });
}

void FakeGateway::StopListening() {
  Post([this] { listen_fd_.reset(); });
}

void FakeGateway::WriteNow(const std::string& bytes) {
  if (!conn_fd_.is_valid())
    return;
  size_t chunk = split_ ? split_ : bytes.size();
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const std::string piece = bytes.substr(at, chunk);
    size_t sent = 0;
    while (sent < piece.size()) {
      ssize_t n = send(conn_fd_.get(), piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      sent += static_cast<size_t>(n);
    }
    if (split_ && at + chunk < bytes.size())
      std::this_thread::sleep_for(std::chrono::milliseconds(split_pause_ms_));
  }
}

void FakeGateway::Write(std::string bytes, bool cipher) {
  if (cipher && cipher_on_)
    to_agent_.Crypt(&bytes);
  if (holding_)
    held_ += bytes;
  else
    WriteNow(bytes);
}

void FakeGateway::Run() {
  while (!stop_) {
    std::vector<pollfd> fds = {{wake_read_.get(), POLLIN, 0}};
    if (listen_fd_.is_valid())
      fds.push_back({listen_fd_.get(), POLLIN, 0});
    if (conn_fd_.is_valid() && !reading_paused_)
      fds.push_back({conn_fd_.get(), POLLIN, 0});
    poll(fds.data(), fds.size(), 50);
    char drain[64];
    while (read(wake_read_.get(), drain, sizeof(drain)) > 0) {
    }
    std::vector<std::function<void()>> tasks;
    {
      rtc::MutexLock lock(&mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks)
      task();
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      if (p.fd == listen_fd_.get() && listen_fd_.is_valid()) {
        int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          continue;
        conn_fd_.reset(fd);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        inbound_.clear();
        cipher_on_ = false;
        connected_ = true;
        ++connections_;
        rtc::MutexLock lock(&mutex_);
        rooms_.clear();  // a new session has made none
      } else if (p.fd == conn_fd_.get() && conn_fd_.is_valid()) {
        char buffer[65536];
        ssize_t n = recv(conn_fd_.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) {
          conn_fd_.reset();
          connected_ = false;
          rtc::MutexLock lock(&mutex_);
          rooms_.clear();  // they go with the session
          continue;
        }
        std::string bytes(buffer, static_cast<size_t>(n));
        if (cipher_on_)
          from_agent_.Crypt(&bytes);
        inbound_ += bytes;
        std::vector<Frame> frames;
        std::string error;
        bool ok = TakeFrames(&inbound_, &frames, &error);
        for (const Frame& f : frames)
          HandleFrame(f);
        if (!ok) {
          rtc::MutexLock lock(&mutex_);
          framing_error_ = error;
          inbound_.clear();
        }
      }
    }
  }
}

void FakeGateway::HandleFrame(const Frame& frame) {
  Handler handler;
  {
    rtc::MutexLock lock(&mutex_);
    received_.push_back(frame);
    auto it = handlers_.find(frame.command);
    if (frame.request && it != handlers_.end())
      handler = it->second;
  }
  if (options_.verbose) {
    std::fprintf(stderr, "gateway: %s %s (s %d, %zu bytes)\n", frame.request ? "request" : "reply",
                 frame.request ? frame.path.c_str() : std::to_string(frame.code).c_str(), frame.seq,
                 frame.body.size());
  }
  if (!frame.request)
    return;
  std::optional<Reply> reply;
  if (handler)
    reply = handler(frame);
  const bool key_exchange = frame.command == "TokenKeyData";
  if (!reply)
    reply = BuiltIn(frame);
  if (!reply || reply->drop || frame.seq == 0)
    return;
  const bool follow = key_exchange && reply->code == 200 && !request_after_key_exchange.empty();
  if (follow)
    holding_ = true;
  if (!reply->raw.empty()) {
    Write(reply->raw);
  } else {
    std::string body = "<Reply" + (reply->root_attr.empty() ? "" : " " + reply->root_attr) + ">" +
                       reply->body + "</Reply>";
    Write(WriteReply(frame.seq, reply->code, reply->text, body));
  }
  if (key_exchange && reply->code == 200) {
    // From the next byte on, both directions run through the session cipher.
    std::vector<uint8_t> premaster =
        session_key_.Decrypt(FromBase64(ElementOf(frame.body, "PremasterSecret")));
    premaster.resize(48, 0);
    SessionKeyPair keys = DeriveSession(client_random_, server_random_, premaster);
    to_agent_.Init(keys.agent_receive);
    from_agent_.Init(keys.agent_send);
    cipher_on_ = true;
  }
  if (follow) {
    Write(WriteRequest(request_after_key_exchange, next_seq_++, "<Request/>"));
    holding_ = false;
    std::string bytes;
    bytes.swap(held_);
    WriteNow(bytes);
  }
}

std::optional<Reply> FakeGateway::BuiltIn(const Frame& f) {
  Reply r;
  const std::string& c = f.command;
  if (f.service == "Sts")
    return std::nullopt;  // Connect and Ping are not answered
  if (c == "LoginTokenStart") {
    client_random_ = FromBase64(ElementOf(f.body, "ClientRand"));
    server_random_ = Fresh(32);
    std::vector<uint8_t> blob = session_key_.PublicBlob();
    r.body = "<ServerRand>" + ToBase64(server_random_) + "</ServerRand><ServerPublicKey>" +
             ToBase64(blob) + "</ServerPublicKey><ServerSignature>" +
             ToBase64(gateway_key_.SignMd5(blob)) + "</ServerSignature>";
  } else if (c == "TokenKeyData") {
    std::vector<uint8_t> token = session_key_.Decrypt(FromBase64(ElementOf(f.body, "AuthnToken")));
    rtc::MutexLock lock(&mutex_);
    token_.assign(token.begin(), token.end());
  } else if (c == "LoginFinish") {
    r.body = "<UserId>" + EscapeText(user_id) + "</UserId>";
  } else if (c == "Lookup") {
    r.body = "<Country>" + EscapeText(country) + "</Country>";
  } else if (c == "RegisterUser" || c == "RestoreUser") {
    r.body = "<PeerId>" + EscapeText(peer_id) + "</PeerId>";
  } else if (c == "CreateRoomGroup") {
    const std::string group = "group-" + std::to_string(next_room_);
    r.body = "<RoomGroupId>" + group + "</RoomGroupId><Rooms>";
    rtc::MutexLock lock(&mutex_);
    for (const std::string& type : ElementsOf(f.body, "RoomTypes", "Value")) {
      const std::string room = "room-" + std::to_string(next_room_++);
      r.body += "<Value><RoomId>" + room + "</RoomId><RoomType>" + type + "</RoomType></Value>";
      rooms_.push_back({room, group, std::atoi(type.c_str())});
    }
    r.body += "</Rooms>";
  } else if (c == "Join" || c == "AddRoom") {
    const std::string room = "room-" + std::to_string(next_room_++);
    r.body = "<RoomId>" + room + "</RoomId>";
    rtc::MutexLock lock(&mutex_);
    rooms_.push_back(
        {room, ElementOf(f.body, "RoomGroupId"), std::atoi(ElementOf(f.body, "RoomType").c_str())});
  } else if (c == "LeaveRoom" || c == "RemoveRoom" || c == "DeleteRoomGroup" ||
             c == "UnregisterUser") {
    const std::string room = ElementOf(f.body, "RoomId");
    const std::string group = ElementOf(f.body, "RoomGroupId");
    rtc::MutexLock lock(&mutex_);
    std::erase_if(rooms_, [&](const Room& made) {
      return c == "UnregisterUser" || (!room.empty() && made.room_id == room) ||
             (!group.empty() && made.group_id == group);
    });
  } else if (c == "GetUserInfo") {
    const std::string id = ElementOf(f.body, "UserId");
    r.body = "<UserId>" + EscapeText(id) +
             "</UserId><LoginName>player@example.org</LoginName>"
             "<UserName>Player</UserName><IsLoginNameValidated>1</IsLoginNameValidated>"
             "<ExternalAccount/>";
  } else if (c == "GetIceServers") {
    r.body = "<IceServers>" + EscapeText(ice_servers) + "</IceServers>";
  }
  return r;
}

}  // namespace vesk::gateway

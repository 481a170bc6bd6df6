#include "agent/login/login_window_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "agent/login/peer_check.h"
#include "common/src/logger.h"
#include "platform/base/errno_text.h"
#include "platform/base/paths.h"
#include "platform/process/spawn.h"
#include "rtc/base/ui_loop.h"

namespace vesk {
namespace {

constexpr size_t kReceiveBufferSize = 2048;

uint32_t ReadWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool SendByte(int fd, uint8_t value) {
  for (;;) {
    ssize_t n = send(fd, &value, 1, MSG_NOSIGNAL);
    if (n == 1)
      return true;
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
}

// Waits until `deadline` for `fd` to be readable (or closed).
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0)
      return true;
    if (r < 0 && errno != EINTR)
      return true;  // the read that follows reports it
  }
}

}  // namespace

LoginWindowServer::LoginWindowServer() : LoginWindowServer(Options()) {}

LoginWindowServer::LoginWindowServer(Options options) : options_(std::move(options)) {
  if (!options_.post) {
    options_.post = [](uint32_t thread_id, uint32_t message, uintptr_t w, intptr_t l) {
      if (!rtc::PostThreadMessage(thread_id, message, w, l) &&
          w == static_cast<uintptr_t>(ELWSE_RETURN_OK)) {
        TakeLoginResultText(l);  // nobody will collect it
      }
    };
  }
  if (!options_.peer_uid)
    options_.peer_uid = LoopbackPeerUid;
}

LoginWindowServer::~LoginWindowServer() {
  Stop();
}

std::string LoginWindowServer::port_text() const {
  rtc::MutexLock lock(&mutex_);
  return port_text_;
}

GlobalCode LoginWindowServer::Open(uint32_t ui_thread_id,
                                   uint32_t message_id,
                                   const std::vector<std::string>& program_args) {
  State state;
  {
    rtc::MutexLock lock(&mutex_);
    state = state_;
  }
  if (state == State::kConnected) {
    bring_to_front_ = true;
    return ELWSE_THREAD_RUNNING;
  }
  if (state == State::kFinished) {
    // The run is over and its message is on its way to the UI thread; start
    // afresh so that a new login window can connect, and let that message
    // leave the new run alone.
    bool posted;
    {
      rtc::MutexLock lock(&mutex_);
      posted = posted_;
    }
    Stop();
    if (posted) {
      rtc::MutexLock lock(&mutex_);
      ++stale_messages_;
    }
    state = State::kIdle;
  }
  if (state == State::kIdle) {
    {
      rtc::MutexLock lock(&mutex_);
      ui_thread_id_ = ui_thread_id;
      message_id_ = message_id;
    }
    GlobalCode code = StartListener();
    if (code != ELWSE_THREAD_RUN)
      return code;
    if (options_.start_pause_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.start_pause_ms));
  }

  std::vector<std::string> args = program_args;
  args.push_back(port_text());
  platform::SpawnResult started = platform::SpawnProcess(options_.program, args);
  if (!started.started) {
    LOG_MAIN << "Error: OpenLoginWindow: CreateProcess failed: "
             << platform::ErrnoText(started.error);
    return ELWSE_CREATEPROCESS_FAILED;
  }
  // Reap the program when it ends; the agent does not wait for it.
  int pid = started.pid;
  std::thread([pid] {
    int exit_code = 0;
    platform::WaitForExit(pid, 0xFFFFFFFFu, &exit_code);
  }).detach();
  return ELWSE_THREAD_RUN;
}

GlobalCode LoginWindowServer::StartListener() {
  platform::ScopedFd fd;
  uint16_t port = 0;
  for (int k = 0; k < options_.port_tries; ++k) {
    uint16_t candidate = static_cast<uint16_t>(options_.first_port + options_.port_step * k);
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.is_valid()) {
      LOG_MAIN << "Error: LoginWindowServer: socket failed: " << platform::ErrnoText(errno);
      return ELWSE_SOCKET_FAILED;
    }
    // A port of an earlier sign-in may still be in TIME_WAIT; this does not
    // let two listeners share a port.
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(candidate);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      port = candidate;
      break;
    }
    fd.reset();
  }
  if (!fd.is_valid())
    return ELWSE_BIND_FAILED;
  if (listen(fd.get(), SOMAXCONN) != 0)
    return ELWSE_LISTEN_FAILED;
  rtc::MutexLock lock(&mutex_);
  const int listening = fd.get();
  listen_fd_ = std::move(fd);
  port_text_ = std::to_string(port);
  state_ = State::kListening;
  stopping_ = false;
  posted_ = false;
  bring_to_front_ = false;
  thread_ = std::thread(&LoginWindowServer::ThreadMain, this, listening);
  return ELWSE_THREAD_RUN;
}

void LoginWindowServer::Stop() {
  {
    rtc::MutexLock lock(&mutex_);
    stopping_ = true;
    // shutdown wakes a thread blocked in accept or recv; only the server
    // thread closes its descriptors, so a number is never reused under it.
    if (listen_fd_.is_valid())
      shutdown(listen_fd_.get(), SHUT_RDWR);
    if (conn_fd_.is_valid())
      shutdown(conn_fd_.get(), SHUT_RDWR);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
  rtc::MutexLock lock(&mutex_);
  // A thread that never ran (or was joined) leaves nothing open.
  listen_fd_.reset();
  conn_fd_.reset();
  state_ = State::kIdle;
  stopping_ = false;
}

void LoginWindowServer::OnServerMessage() {
  {
    rtc::MutexLock lock(&mutex_);
    if (stale_messages_ > 0) {
      --stale_messages_;
      return;
    }
  }
  Stop();
}

void LoginWindowServer::Post(GlobalCode code, intptr_t lparam) {
  uint32_t thread_id, message_id;
  {
    rtc::MutexLock lock(&mutex_);
    if (stopping_) {
      // Stopped on purpose: nobody waits for a message.
      if (code == ELWSE_RETURN_OK)
        TakeLoginResultText(lparam);
      return;
    }
    // The run is over from the moment its message is out: an Open that the
    // UI thread makes before it handles the message must not take the login
    // window for connected.
    posted_ = true;
    state_ = State::kFinished;
    thread_id = ui_thread_id_;
    message_id = message_id_;
  }
  options_.post(thread_id, message_id, static_cast<uintptr_t>(code), lparam);
}

void LoginWindowServer::CloseConnection() {
  rtc::MutexLock lock(&mutex_);
  conn_fd_.reset();
}

void LoginWindowServer::Finish() {
  rtc::MutexLock lock(&mutex_);
  state_ = State::kFinished;
}

namespace {

// Refused peers are logged with the first one at once and then as a count
// at most once a second, so a program that keeps connecting cannot flood
// the main log.
class RefusalLog {
 public:
  void Refused(std::optional<uint32_t> uid) {
    const auto now = std::chrono::steady_clock::now();
    if (!first_logged_) {
      first_logged_ = true;
      last_line_ = now;
      if (uid)
        LOG_MAIN << "Error: LoginWindowServer: refused a connection of user " << *uid;
      else
        LOG_MAIN << "Error: LoginWindowServer: refused a connection of an unknown peer";
      return;
    }
    ++unlogged_;
    if (now - last_line_ >= std::chrono::seconds(1))
      Flush();
  }
  // Writes the count of refusals not logged yet, if any.
  void Flush() {
    if (unlogged_ == 0)
      return;
    LOG_MAIN << "Error: LoginWindowServer: refused " << unlogged_ << " more connections";
    unlogged_ = 0;
    last_line_ = std::chrono::steady_clock::now();
  }
  ~RefusalLog() { Flush(); }

 private:
  bool first_logged_ = false;
  uint64_t unlogged_ = 0;
  std::chrono::steady_clock::time_point last_line_;
};

}  // namespace

void LoginWindowServer::ThreadMain(int listen_fd) {
  const uint32_t own_uid = static_cast<uint32_t>(getuid());
  platform::ScopedFd conn;
  RefusalLog refusals;
  for (;;) {
    conn.reset(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.is_valid()) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      int error = errno;
      {
        rtc::MutexLock lock(&mutex_);
        listen_fd_.reset();
      }
      Post(ELWSE_ACCEPT_FAILED, error);
      Finish();
      return;
    }
    std::optional<uint32_t> uid = options_.peer_uid(conn.get());
    if (uid && *uid == own_uid)
      break;
    // Another user's program (or one we cannot identify) must not hand us a
    // login; refuse it and wait for the real login window.
    refusals.Refused(uid);
    conn.reset();
  }
  refusals.Flush();
  int served;
  {
    rtc::MutexLock lock(&mutex_);
    // Only one login window is served per listener; the closed listener also
    // marks the server as connected.
    listen_fd_.reset();
    served = conn.get();
    conn_fd_ = std::move(conn);
    if (!stopping_)
      state_ = State::kConnected;
  }
  Serve(served);
  Finish();
}

void LoginWindowServer::Serve(int fd) {
  uint8_t buffer[kReceiveBufferSize];
  size_t filled = 0;
  std::optional<std::chrono::steady_clock::time_point> message_deadline;
  for (;;) {
    // Handle every whole message in the buffer before reading more, so a
    // message that arrived behind a keep-alive is answered at once.
    for (;;) {
      if (filled < 4)
        break;
      uint32_t first = ReadWord(buffer);
      if (first == kLoginKeepAlive) {
        std::memmove(buffer, buffer + 4, filled - 4);
        filled -= 4;
        SendByte(fd, bring_to_front_.exchange(false) ? 1 : 0);
        continue;
      }
      if (first == kLoginResult) {
        if (filled < 8)
          break;
        uint32_t length = ReadWord(buffer + 4);
        if (length == 0 || length > kLoginResultMaxLength) {
          LOG_MAIN << "Error: LoginWindowServer: result length " << length << " out of range";
          CloseConnection();
          Post(ELWSE_RETURN_ERROR, 0);
          return;
        }
        if (filled < length + 8)
          break;
        auto* text = new std::string(reinterpret_cast<const char*>(buffer + 8), length);
        SendByte(fd, 0);
        CloseConnection();
        Post(ELWSE_RETURN_OK, reinterpret_cast<intptr_t>(text));
        return;
      }
      LOG_MAIN << "Error: LoginWindowServer: unknown message " << first;
      CloseConnection();
      Post(ELWSE_RETURN_ERROR, 0);
      return;
    }
    if (filled == 0) {
      message_deadline.reset();
    } else if (!message_deadline) {
      message_deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.message_timeout_ms);
    }
    if (message_deadline) {
      // A message has begun: the rest of it must follow in time, so a login
      // window that stalls in the middle of its result does not hold the
      // login for good. Between messages (keep-alives) there is no limit.
      if (!WaitReadable(fd, *message_deadline)) {
        LOG_MAIN << "Error: LoginWindowServer: a message was not completed within "
                 << options_.message_timeout_ms << " ms";
        CloseConnection();
        Post(ELWSE_RECV_FAILED, ETIMEDOUT);
        return;
      }
    }
    ssize_t n = recv(fd, buffer + filled, sizeof(buffer) - filled, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      int error = errno;
      CloseConnection();
      Post(ELWSE_RECV_FAILED, error);
      return;
    }
    if (n == 0) {
      CloseConnection();
      Post(ELWSE_SOCKET_CLOSED, 0);
      return;
    }
    filled += static_cast<size_t>(n);
  }
}

std::unique_ptr<std::string> TakeLoginResultText(intptr_t lparam) {
  return std::unique_ptr<std::string>(reinterpret_cast<std::string*>(lparam));
}

std::string BuildSignInAddress(const std::string& login_web,
                               int language_index,
                               int environment_index,
                               const std::string& app_id) {
  const char* locale = language_index == 1 ? "ko_KR" : language_index == 3 ? "zh_TW" : "en_US";
  const char* scheme = environment_index == 1 ? "hvmop" : "hvop";
  return login_web + "/hvlogin/signin?app_group_code=vesk_agent&locale=" + locale +
         "&hide_member_info_button=false&return_url=" + scheme +
         "%3A%2F%2Fcredential_result&target_app_id=" + app_id + "&credential_result=token";
}

LoginWindowServer& TheLoginWindowServer() {
  static LoginWindowServer* server = [] {
    LoginWindowServer::Options options;
    // The program beside the agent (the working directory is the agent's
    // folder, but the path never depends on it).
    options.program = platform::ExecutableDir() + "/vlg/vlg";
    return new LoginWindowServer(std::move(options));
  }();
  return *server;
}

void StopLoginWindowServer() {
  TheLoginWindowServer().Stop();
}

}  // namespace vesk

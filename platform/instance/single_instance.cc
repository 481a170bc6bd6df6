#include "platform/instance/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/names.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/temp_dir.h"
#include "platform/base/tick.h"

namespace vesk::platform {

namespace {

// How long the running instance waits for a connected peer's message.
constexpr int kMessageWaitMs = 500;
constexpr uint8_t kAck = 1;

// The address of the socket at `path`. A path longer than an address holds
// (the private folder may lie anywhere) is reached through a descriptor of
// its folder, "/proc/self/fd/<n>/<file>", which `*folder` keeps open until
// the bind or connect is made. False with errno set when not even that fits
// or the folder cannot be opened.
bool SocketAddress(const std::string& path, sockaddr_un* address, ScopedFd* folder) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::string reach = path;
  if (reach.size() >= sizeof(address->sun_path)) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      errno = ENAMETOOLONG;
      return false;
    }
    folder->reset(open(path.substr(0, slash + 1).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder->is_valid())
      return false;
    reach = "/proc/self/fd/" + std::to_string(folder->get()) + path.substr(slash);
    if (reach.size() >= sizeof(address->sun_path)) {
      errno = ENAMETOOLONG;
      return false;
    }
  }
  memcpy(address->sun_path, reach.c_str(), reach.size() + 1);
  return true;
}

// Hands a failure's reason to the caller, or writes it to stderr.
void Fail(std::string* error, const std::string& reason) {
  if (error)
    *error = reason;
  else
    fprintf(stderr, "Error: single instance: %s\n", reason.c_str());
}

std::string BasePath(std::string_view name) {
  const std::string& dir = PrivateTempDir();
  if (dir.empty() || name.empty())
    return {};
  return dir + EscapeName(name);
}

// Waits until `fd` is ready for `events` or the deadline (a tick count) passes.
bool WaitReady(int fd, short events, uint64_t deadline) {
  for (;;) {
    const uint64_t now = GetTickCount64();
    if (now >= deadline)
      return false;
    pollfd entry{fd, events, 0};
    const int rc = poll(&entry, 1, static_cast<int>(deadline - now));
    if (rc > 0)
      return true;
    if (rc < 0 && errno != EINTR)
      return false;
  }
}

// Reads exactly `size` bytes before the deadline.
bool ReadFully(int fd, void* buffer, size_t size, uint64_t deadline) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, static_cast<uint8_t*>(buffer) + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // The end of the stream or an error, unless it only has to wait.
    if (n == 0 || (errno != EAGAIN && errno != EINTR) || !WaitReady(fd, POLLIN, deadline))
      return false;
  }
  return true;
}

bool PeerIsOurUser(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof(cred) &&
         cred.uid == geteuid();
}

}  // namespace

SingleInstance::SingleInstance(ScopedFd lock_fd, ScopedFd listen_fd, std::string socket_path)
    : lock_fd_(std::move(lock_fd)),
      listen_fd_(std::move(listen_fd)),
      socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (listen_fd_.is_valid()) {
    listen_fd_.reset();
    unlink(socket_path_.c_str());  // still ours: we hold the lock
  }
  // The lock file stays: removing it would let two processes lock two files.
}

std::unique_ptr<SingleInstance> SingleInstance::Acquire(std::string_view name,
                                                        bool* already_running,
                                                        std::string* error) {
  if (already_running)
    *already_running = false;
  const std::string base = BasePath(name);
  if (base.empty()) {
    Fail(error, "no private folder or no name");
    return nullptr;
  }
  ScopedFd lock_fd(OpenPrivateFile(base + ".lock", O_RDWR | O_CREAT));
  if (!lock_fd.is_valid()) {
    Fail(error, "cannot open " + base + ".lock: " + strerror(errno));
    return nullptr;
  }
  int rc;
  do {
    rc = flock(lock_fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int lock_error = errno;
    if (lock_error == EWOULDBLOCK) {
      if (already_running)
        *already_running = true;
    } else {
      Fail(error, "cannot lock " + base + ".lock: " + strerror(lock_error));
    }
    return nullptr;
  }

  // We hold the lock, so a socket file left here is a crashed instance's.
  const std::string socket_path = base + ".sock";
  sockaddr_un address;
  ScopedFd folder;
  if (!SocketAddress(socket_path, &address, &folder)) {
    Fail(error, "no socket address can reach " + socket_path + ": " + strerror(errno));
    return nullptr;
  }
  unlink(socket_path.c_str());
  ScopedFd listen_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const bool bound =
      listen_fd.is_valid() &&
      bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (bound)
    chmod(socket_path.c_str(), 0600);  // the folder is private already
  if (!bound || listen(listen_fd.get(), 8) != 0) {
    Fail(error, "cannot listen on " + socket_path + ": " + strerror(errno));
    listen_fd.reset();
    if (bound)
      unlink(socket_path.c_str());
    return nullptr;
  }
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(std::move(lock_fd), std::move(listen_fd), socket_path));
}

std::optional<uint32_t> SingleInstance::AcceptMessage() {
  return AcceptMessage(nullptr);
}

std::optional<uint32_t> SingleInstance::AcceptMessage(const std::function<void(uint32_t)>& handle) {
  const ScopedFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.is_valid())
    return std::nullopt;
  std::optional<uint32_t> result;
  uint32_t message = 0;
  if (PeerIsOurUser(fd.get()) &&
      ReadFully(fd.get(), &message, sizeof(message), GetTickCount64() + kMessageWaitMs)) {
    if (handle)
      handle(message);
    const ssize_t sent = send(fd.get(), &kAck, 1, MSG_NOSIGNAL);
    (void)sent;
    result = message;
  }
  return result;
}

bool SingleInstance::SendToRunningInstance(std::string_view name,
                                           uint32_t message,
                                           uint32_t timeout_ms) {
  const std::string base = BasePath(name);
  sockaddr_un address;
  ScopedFd folder;
  if (base.empty() || !SocketAddress(base + ".sock", &address, &folder))
    return false;
  const uint64_t deadline = GetTickCount64() + timeout_ms;
  // The running instance may still be setting up its socket: retry the
  // connection until the deadline.
  for (;;) {
    const ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.is_valid())
      return false;
    // EAGAIN: the instance's backlog is full; like a refused connection, try again.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ||
        errno == EINPROGRESS) {
      bool acked = false;
      if (WaitReady(fd.get(), POLLOUT, deadline) && PeerIsOurUser(fd.get()) &&
          send(fd.get(), &message, sizeof(message), MSG_NOSIGNAL) == sizeof(message)) {
        uint8_t ack = 0;
        acked = ReadFully(fd.get(), &ack, 1, deadline) && ack == kAck;
      }
      return acked;
    }
    if (GetTickCount64() + 20 >= deadline)
      return false;
    SleepMs(20);
  }
}

}  // namespace vesk::platform

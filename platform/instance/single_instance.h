#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/scoped_fd.h"

namespace vesk::platform {

// One running instance per user and name: a lock file "<name>.lock" (flock,
// released by the kernel when the holder dies) and a Unix socket
// "<name>.sock", both in PrivateTempDir(), wherever that folder lies (a path
// too long for a socket address is reached through the folder's descriptor;
// one that cannot be reached even so fails with a reason that names it).
// The running instance listens on the socket; a second start sends it a u32
// message (e.g. "come to the front") and waits a bounded time for the
// one-byte acknowledgement. A socket left by a crashed instance is replaced
// by the next one that gets the lock.
// The name is escaped like a shared-memory name, so it never forms a path.
class SingleInstance {
 public:
  // Returns the instance when this process is now the running one.
  // Returns nullptr with *already_running = true when another process holds
  // the lock, or with *already_running = false on failure (no private folder,
  // socket error), whose reason goes to *error (to stderr when that is null).
  static std::unique_ptr<SingleInstance> Acquire(std::string_view name,
                                                 bool* already_running,
                                                 std::string* error = nullptr);

  // The listening socket (non-blocking); the owner's loop watches it for reading.
  int listen_fd() const { return listen_fd_.get(); }

  // Accepts one waiting peer, checks that it runs as our user (SO_PEERCRED),
  // reads its u32 message (bounded wait) and replies with one ack byte.
  // Returns std::nullopt when nobody is waiting, the peer is another user or
  // its message is incomplete. Call from the thread that owns the instance.
  std::optional<uint32_t> AcceptMessage();
  // The same, but `handle` runs with the message before the ack goes out, so
  // the sender goes on only once the message has been handled (the way a
  // window message sent with SendMessage returns). Not called for a refused
  // peer or an incomplete message.
  std::optional<uint32_t> AcceptMessage(const std::function<void(uint32_t)>& handle);

  // Sends `message` to the running instance and waits at most timeout_ms for
  // its ack. Returns true when the ack came. Thread-safe.
  static bool SendToRunningInstance(std::string_view name, uint32_t message, uint32_t timeout_ms);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();  // closes and removes the socket, then drops the lock

 private:
  SingleInstance(ScopedFd lock_fd, ScopedFd listen_fd, std::string socket_path);
  ScopedFd lock_fd_;
  ScopedFd listen_fd_;
  std::string socket_path_;
};

}  // namespace vesk::platform

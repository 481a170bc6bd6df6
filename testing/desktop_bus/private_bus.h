#pragma once

// A message bus of a test's own (dbus-daemon with the session bus's rules),
// so the services a test stands in for and the code under test meet there
// and nowhere else. Ends with its owner.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/base/scoped_fd.h"

namespace vesk::desktop_bus {

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the daemon; false when it cannot (no dbus-daemon).
  bool Start() {
    platform::ScopedFd out_read, out_write;
    if (!platform::CreatePipe(&out_read, &out_write, O_CLOEXEC))
      return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_write.get(), 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
             "--print-address=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    out_write.reset();
    char c;
    while (read(out_read.get(), &c, 1) == 1 && c != '\n')
      address_.push_back(c);
    return !address_.empty();
  }
  // The address to connect to (DBUS_SESSION_BUS_ADDRESS's form).
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace vesk::desktop_bus

#pragma once

// An X server of one test's own (Xvfb on a display number it picks itself),
// for tests whose keyboard focus or pointer must not be shared with the tests
// running beside them on the run's display.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/scoped_fd.h"
#include "platform/test_support/wait.h"

extern char** environ;

namespace vesk::test {

class PrivateXvfb {
 public:
  PrivateXvfb() = default;
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  ~PrivateXvfb() { Stop(); }

  // Whether an Xvfb program can be started here.
  static bool Available() { return system("command -v Xvfb >/dev/null 2>&1") == 0; }

  // Starts the server and waits (at most the bound on a hang) until it takes
  // connections. True with display() set (":<n>").
  bool Start(const std::string& screen = "1280x1024x24") {
    platform::ScopedFd read_end, write_end;
    if (pid_ > 0 || !platform::CreatePipe(&read_end, &write_end, O_CLOEXEC))
      return false;
    // Xvfb writes its display number to fd 3 once it is ready.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, write_end.get(), 3);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: a server that resets when its last client leaves refuses
    // the next test's connection for a moment.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                     screen, "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    write_end.reset();
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{read_end.get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
        break;
      char c;
      if (read(read_end.get(), &c, 1) != 1 || c == '\n')
        break;
      number.push_back(c);
    }
    read_end.reset();
    if (number.empty()) {
      Stop();
      return false;
    }
    display_ = ":" + number;
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    display_.clear();
  }

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vesk::test

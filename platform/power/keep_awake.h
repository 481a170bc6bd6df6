#pragma once

#include <string>
#include <vector>

namespace vesk::platform {

// Keeps the machine and the display from sleeping while held, best effort.
// The request is an inhibitor program that runs while the request is held
// (by default logind's `systemd-inhibit --what=sleep:idle` around a command
// that ends by itself once this process has gone, so that a crashed holder
// never keeps the machine awake). Where no such program is installed, or it
// cannot reach the session's manager, nothing is kept awake and nothing
// fails. UI thread.
class KeepAwake {
 public:
  // The default request for this process: systemd-inhibit found in PATH.
  KeepAwake();
  // A request made by running |command| (argv[0] is a path, or a name looked
  // up in PATH), for tests.
  explicit KeepAwake(std::vector<std::string> command);
  ~KeepAwake();  // releases

  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Starts the request; false when its program is missing, cannot start or
  // ends at once (refused: no session manager), nothing held then and the
  // ended program collected. A held request stays as it is.
  bool Acquire();
  // Ends the request: the command it holds is ended (the inhibitor then
  // collects it and ends), the inhibitor is collected, and killed when it
  // does not end by itself. Harmless when nothing is held.
  void Release();
  bool held() const { return pid_ > 0; }
  // The inhibitor's process id while held, else -1.
  int pid() const { return pid_; }

  // The default command for the process |pid|.
  static std::vector<std::string> DefaultCommand(int pid);

 private:
  std::vector<std::string> command_;
  int pid_ = -1;
};

}  // namespace vesk::platform

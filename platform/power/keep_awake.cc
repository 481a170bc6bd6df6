#include "platform/power/keep_awake.h"

#include <unistd.h>

#include "platform/process/spawn.h"

namespace vesk::platform {
namespace {

// How long an ended request may take to go before it is killed.
constexpr uint32_t kReleaseWaitMs = 2000;

}  // namespace

std::vector<std::string> KeepAwake::DefaultCommand(int pid) {
  // "sleep" stops suspend and hibernation, "idle" the idle actions (screen
  // blanking, automatic suspend). The held command is `tail --pid`, which
  // ends within a second of this process.
  return {"systemd-inhibit",
          "--what=sleep:idle",
          "--who=Vesk",
          "--why=Streaming games to viewers",
          "--mode=block",
          "tail",
          "--pid=" + std::to_string(pid),
          "-f",
          "/dev/null"};
}

KeepAwake::KeepAwake() : KeepAwake(DefaultCommand(static_cast<int>(getpid()))) {}

KeepAwake::KeepAwake(std::vector<std::string> command) : command_(std::move(command)) {}

KeepAwake::~KeepAwake() {
  Release();
}

bool KeepAwake::Acquire() {
  if (held())
    return true;
  if (command_.empty())
    return false;
  const std::string program = FindProgramInPath(command_[0]);
  if (program.empty())
    return false;
  const std::vector<std::string> args(command_.begin() + 1, command_.end());
  // Without a session bus the inhibitor complains on its standard error and
  // ends; that is no failure of the agent's and nothing for the user's terminal.
  const SpawnResult started = SpawnProcess(program, args, "", SpawnOutput::kDiscard);
  if (!started.started)
    return false;
  pid_ = started.pid;
  return true;
}

void KeepAwake::Release() {
  if (!held())
    return;
  int exit_code = 0;
  // An inhibitor that could not reach its manager has already ended; else it
  // is ended now, which drops its hold on the machine.
  if (WaitForExit(pid_, 0, &exit_code) != WaitStatus::kExited) {
    KillProcess(pid_);
    WaitForExit(pid_, kReleaseWaitMs, &exit_code);
  }
  pid_ = -1;
}

}  // namespace vesk::platform

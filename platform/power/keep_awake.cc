#include "platform/power/keep_awake.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/process/spawn.h"

namespace vesk::platform {
namespace {

// How long an ended request may take to go before it is killed.
constexpr uint32_t kReleaseWaitMs = 2000;
// An inhibitor that cannot reach the session's manager ends within this
// time; it is collected at once (no zombie for the rest of the run).
constexpr uint32_t kEarlyEndWaitMs = 100;

// The children of `pid` (the command an inhibitor holds its lock for).
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> children;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  while (in >> child)
    children.push_back(child);
  return children;
}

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
  int exit_code = 0;
  if (WaitForExit(started.pid, kEarlyEndWaitMs, &exit_code) == WaitStatus::kExited)
    return false;  // refused (no session manager): nothing is held
  pid_ = started.pid;
  return true;
}

void KeepAwake::Release() {
  if (!held())
    return;
  int exit_code = 0;
  // The held command is ended first: the inhibitor then collects it, drops
  // its lock and ends by itself, and nothing of the request is left behind
  // (killed first, it would leave its command to end on its own later).
  if (WaitForExit(pid_, 0, &exit_code) != WaitStatus::kExited) {
    const std::vector<int> held = ChildrenOf(pid_);
    for (int child : held)
      kill(child, SIGTERM);
    if (held.empty() || WaitForExit(pid_, kReleaseWaitMs, &exit_code) != WaitStatus::kExited) {
      KillProcess(pid_);
      WaitForExit(pid_, kReleaseWaitMs, &exit_code);
    }
  }
  pid_ = -1;
}

}  // namespace vesk::platform

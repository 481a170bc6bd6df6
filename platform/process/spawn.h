#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::platform {

// Starts `path` with argv = {path, argv_after_0...} through posix_spawn (never
// a shell, so no argument is ever interpreted), in `working_dir` when given.
// The child gets the parent's environment and no descriptors beyond 0-2.
// error is the errno of a failed start (ENOENT for a missing program).
// With kDiscard its standard output and error go to /dev/null (a helper whose
// complaints are no business of the user's terminal). Thread-safe.
struct SpawnResult {
  bool started = false;
  int pid = -1;
  int error = 0;
};
enum class SpawnOutput { kInherit, kDiscard };
SpawnResult SpawnProcess(const std::string& path,
                         const std::vector<std::string>& argv_after_0,
                         const std::string& working_dir = "",
                         SpawnOutput output = SpawnOutput::kInherit);

// The first executable file named `name` in the folders of $PATH, as a
// shell would find it; `name` itself when it holds a '/'; empty when none is
// found.
std::string FindProgramInPath(const std::string& name);

// Waits at most timeout_ms (0xFFFFFFFF: no limit) for the child `pid` to end
// and reaps it. kExited sets *exit_code to its exit status, or to 128 + signal
// number when a signal ended it. kTimeout leaves the child running (nothing is
// killed). kFailed: not our child, or already reaped.
enum class WaitStatus { kExited, kTimeout, kFailed };
constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;
WaitStatus WaitForExit(int pid, uint32_t timeout_ms, int* exit_code);

// Sends SIGKILL to `pid` (the caller still reaps it with WaitForExit).
void KillProcess(int pid);

// Elevated start through the configured elevation command (setting
// `elevation_command`, default "pkexec" when empty): runs
// `elevation_command /absolute/path args...` (a relative `path` is made
// absolute against the current folder first), never through a shell; a
// command without '/' is looked up in PATH. The elevation command asks the
// user and then replaces itself with the program, so this waits (at most
// kElevationDecisionMs) until that has happened or the command has ended:
// - kStarted: the program runs (or already ran); *pid is the process to
//   wait for, its exit code is the program's. Also when no decision came in
//   time (the prompt is still open; nothing is killed).
// - kRefused: the command ended with 126 or 127 before starting the program
//   (dismissed prompt, not authorised); last error kErrorCancelled.
// - kFailed: the command or the program file is missing or cannot start
//   (last error kErrorFileNotFound or kErrorAccessDenied), or the command
//   ended with another error before it became the program (last error
//   kErrorAccessDenied).
// Blocks the calling thread while the prompt is open; thread-safe.
constexpr uint32_t kElevationDecisionMs = 120000;
enum class ElevatedResult { kStarted, kRefused, kFailed };
ElevatedResult SpawnElevated(const std::string& elevation_command,
                             const std::string& path,
                             const std::vector<std::string>& args,
                             int* pid);

}  // namespace vesk::platform

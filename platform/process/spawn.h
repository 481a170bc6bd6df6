#pragma once

#include <string>
#include <vector>

namespace vesk::platform {

// Starts `path` with argv = {path, argv_after_0...} through posix_spawn (never
// a shell, so no argument is ever interpreted), in `working_dir` when given.
// The child gets the parent's environment and no descriptors beyond 0-2.
// error is the errno of a failed start (ENOENT for a missing program).
// Thread-safe.
struct SpawnResult {
  bool started = false;
  int pid = -1;
  int error = 0;
};
SpawnResult SpawnProcess(const std::string& path, const std::vector<std::string>& argv_after_0,
                         const std::string& working_dir = "");

// Waits at most timeout_ms (0xFFFFFFFF: no limit) for the child `pid` to end
// and reaps it. kExited sets *exit_code to its exit status, or to 128 + signal
// number when a signal ended it. kTimeout leaves the child running (nothing is
// killed). kFailed: not our child, or already reaped.
enum class WaitStatus { kExited, kTimeout, kFailed };
WaitStatus WaitForExit(int pid, uint32_t timeout_ms, int* exit_code);

// Sends SIGKILL to `pid` (the caller still reaps it with WaitForExit).
void KillProcess(int pid);

// Elevated start through the configured elevation command (setting
// `elevation_command`, default "pkexec"): runs
// `elevation_command path args...`. The command is given as one program path
// or name (looked up in PATH), never through a shell. kStarted sets *pid to the
// elevation command's process (its exit code is the elevated program's);
// kRefused when the command reports refusal or cancellation at once (exit code
// 126 or 127 within a short grace period); kFailed when it cannot start.
enum class ElevatedResult { kStarted, kRefused, kFailed };
ElevatedResult SpawnElevated(const std::string& elevation_command, const std::string& path,
                             const std::vector<std::string>& args, int* pid);

}  // namespace vesk::platform

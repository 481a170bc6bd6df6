#include "platform/process/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/base/last_error.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/tick.h"

extern char** environ;

namespace vesk::platform {

namespace {

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/')
    return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof(cwd)))
    return path;
  std::string base = cwd;
  std::string rest = path;
  while (rest.rfind("./", 0) == 0)
    rest.erase(0, 2);
  return base == "/" ? "/" + rest : base + "/" + rest;
}

SpawnResult Spawn(const std::string& program,
                  const std::vector<std::string>& argv,
                  const std::string& working_dir,
                  bool search_path,
                  SpawnOutput output = SpawnOutput::kInherit) {
  SpawnResult result;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Nothing beyond stdin, stdout and stderr reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (output == SpawnOutput::kDiscard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // A clean signal state, whatever the calling thread has blocked or ignored.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = search_path
                     ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                     : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.error = rc;
    return result;
  }
  result.started = true;
  result.pid = pid;
  return result;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

// The command name the kernel shows for `pid` (at most 15 characters).
std::string CommandNameOf(int pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/comm", pid);
  const ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.is_valid())
    return {};
  char buffer[32];
  const ssize_t n = read(fd.get(), buffer, sizeof(buffer) - 1);
  if (n <= 0)
    return {};
  std::string name(buffer, static_cast<size_t>(n));
  while (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

std::string KernelCommandName(const std::string& program) {
  const size_t slash = program.rfind('/');
  std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  return base.substr(0, 15);
}

}  // namespace

SpawnResult SpawnProcess(const std::string& path,
                         const std::vector<std::string>& argv_after_0,
                         const std::string& working_dir,
                         SpawnOutput output) {
  // A relative program path names a file relative to our folder, as before
  // the child changes to its own.
  const std::string program = working_dir.empty() ? path : AbsolutePath(path);
  std::vector<std::string> argv;
  argv.reserve(argv_after_0.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), argv_after_0.begin(), argv_after_0.end());
  if (path.empty()) {
    SpawnResult result;
    result.error = ENOENT;
    return result;
  }
  return Spawn(program, argv, working_dir, false, output);
}

WaitStatus WaitForExit(int pid, uint32_t timeout_ms, int* exit_code) {
  if (pid <= 0)
    return WaitStatus::kFailed;
  const uint64_t start = GetTickCount64();
  const ScopedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (exit_code)
        *exit_code = ExitCodeOf(status);
      return WaitStatus::kExited;
    }
    if (done < 0 && errno != EINTR) {
      return WaitStatus::kFailed;
    }
    int wait_ms = 10;  // without a pidfd: poll the child
    if (timeout_ms != kInfiniteWait) {
      // Ticks are whole milliseconds, so the wait may have begun up to 1 ms
      // after `start`: the deadline is rounded up, never ending early.
      const uint64_t elapsed = GetTickCount64() - start;
      const uint64_t deadline = timeout_ms == 0 ? 0 : uint64_t{timeout_ms} + 1;
      if (elapsed >= deadline) {
        return WaitStatus::kTimeout;
      }
      const uint64_t left = deadline - elapsed;
      wait_ms = pidfd.is_valid() ? static_cast<int>(left > 60000 ? 60000 : left)
                                 : static_cast<int>(left < 10 ? left : 10);
    } else if (pidfd.is_valid()) {
      wait_ms = 60000;
    }
    if (pidfd.is_valid()) {
      pollfd entry{pidfd.get(), POLLIN, 0};
      poll(&entry, 1, wait_ms);
    } else {
      SleepMs(static_cast<uint32_t>(wait_ms));
    }
  }
}

void KillProcess(int pid) {
  // Never 0 or negative: those would signal whole process groups.
  if (pid > 0)
    kill(pid, SIGKILL);
}

ElevatedResult SpawnElevated(const std::string& elevation_command,
                             const std::string& path,
                             const std::vector<std::string>& args,
                             int* pid) {
  const std::string command = elevation_command.empty() ? "pkexec" : elevation_command;
  const std::string program = AbsolutePath(path);
  struct stat st;
  if (program.empty() || stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(kErrorFileNotFound);
    return ElevatedResult::kFailed;
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(command);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  const SpawnResult spawned = Spawn(command, argv, "", command.find('/') == std::string::npos);
  if (!spawned.started) {
    SetLastError(spawned.error == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
    return ElevatedResult::kFailed;
  }

  // The command either ends (refused, or the program already ran) or
  // replaces itself with the program, which changes its command name.
  const std::string command_name = KernelCommandName(command);
  const std::string program_name = KernelCommandName(program);
  const uint64_t start = GetTickCount64();
  while (GetTickCount64() - start < kElevationDecisionMs) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(spawned.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == spawned.pid) {
      if (info.si_code == CLD_EXITED && (info.si_status == 126 || info.si_status == 127)) {
        waitpid(spawned.pid, nullptr, 0);
        SetLastError(kErrorCancelled);
        return ElevatedResult::kRefused;
      }
      // Ended otherwise. The name of the ended process is still there: when
      // it never became the program, the command failed by itself (unless
      // it ran the program as a child of its own and reported success).
      const std::string name = CommandNameOf(spawned.pid);
      const bool became_program =
          program_name == command_name || (!name.empty() && name != command_name);
      if (!became_program && !(info.si_code == CLD_EXITED && info.si_status == 0)) {
        waitpid(spawned.pid, nullptr, 0);
        SetLastError(kErrorAccessDenied);
        return ElevatedResult::kFailed;
      }
      break;  // the program ran: left for the caller to collect
    }
    const std::string name = CommandNameOf(spawned.pid);
    if (!name.empty() && name != command_name && program_name != command_name)
      break;
    SleepMs(10);
  }
  if (pid)
    *pid = spawned.pid;
  return ElevatedResult::kStarted;
}

std::string FindProgramInPath(const std::string& name) {
  if (name.empty())
    return {};
  if (name.find('/') != std::string::npos)
    return name;
  const char* path = std::getenv("PATH");
  std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? end : end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/" + name;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string::npos)
      return {};
    start = end + 1;
  }
}

}  // namespace vesk::platform

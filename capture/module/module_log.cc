#include "capture/module/module_log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/process_info.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/temp_dir.h"

namespace vesk::capture {

namespace {

// Never destroyed: the log is written until the module's unload
// notification, which comes after the library's C++ destructors at exit.
struct LogState {
  platform::Mutex mutex;
  platform::ScopedFd fd RTC_GUARDED_BY(mutex);
  bool opened RTC_GUARDED_BY(mutex) = false;
};
LogState& Log() {
  static auto* state = new LogState();
  return *state;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Logs of this module's label kept in the folder (every game start writes one).
constexpr size_t kKeptModuleLogs = 5;

}  // namespace

void PruneModuleLogs(const std::string& dir, const char* label, size_t keep) {
  const std::string prefix = std::string("vlog") + label + "_";
  DIR* folder = opendir(dir.c_str());
  if (!folder)
    return;
  struct Log {
    std::string name;
    int64_t modified_ns;
    pid_t pid;
  };
  std::vector<Log> logs;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0)
      continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    struct stat st;
    if (fstatat(dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    logs.push_back({name, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    static_cast<pid_t>(atol(digits.c_str()))});
  }
  std::sort(logs.begin(), logs.end(),
            [](const Log& a, const Log& b) { return a.modified_ns > b.modified_ns; });
  for (size_t i = keep; i < logs.size(); ++i) {
    // A game that still runs keeps its log, however old.
    if (logs[i].pid > 0 && (kill(logs[i].pid, 0) == 0 || errno != ESRCH))
      continue;
    unlinkat(dirfd(folder), logs[i].name.c_str(), 0);
  }
  closedir(folder);
}

void OpenModuleLog(const char* label) {
  LogState& log = Log();
  platform::MutexLock lock(&log.mutex);
  if (log.opened)
    return;
  log.opened = true;
  const std::string& dir = platform::PrivateTempDir();
  if (dir.empty())
    return;
  std::string path =
      dir + "vlog" + label + "_" + std::to_string(platform::CurrentProcessId()) + ".log";
  log.fd.reset(platform::OpenPrivateFile(path, O_WRONLY | O_CREAT | O_APPEND));
  if (!log.fd.is_valid())
    return;
  PruneModuleLogs(dir, label, kKeptModuleLogs);
}

void CloseModuleLog() {
  LogState& log = Log();
  platform::MutexLock lock(&log.mutex);
  log.fd.reset();
  log.opened = false;  // a later attach of the module opens it again
}

ModuleLogLine::~ModuleLogLine() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[48];
  size_t n = strftime(stamp, sizeof(stamp), "[%Y-%m-%d %H:%M:%S", &local);
  snprintf(stamp + n, sizeof(stamp) - n, ".%03d]", static_cast<int>(now.tv_nsec / 1000000));
  std::string line = stamp;
  line += text_.str();
  line += '\n';
  LogState& log = Log();
  platform::MutexLock lock(&log.mutex);
  WriteAll(log.fd.is_valid() ? log.fd.get() : STDOUT_FILENO, line.data(), line.size());
}

}  // namespace vesk::capture

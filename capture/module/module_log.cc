#include "capture/module/module_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/base/process_info.h"
#include "platform/base/temp_dir.h"

namespace vesk::capture {

namespace {

// Never destroyed: the log is written until the module's unload
// notification, which comes after the library's C++ destructors at exit.
std::mutex& LogMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
int g_log_fd = -1;
bool g_log_opened = false;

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

}  // namespace

void OpenModuleLog(const char* label) {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (g_log_opened)
    return;
  g_log_opened = true;
  const std::string& dir = platform::PrivateTempDir();
  if (dir.empty())
    return;
  std::string path =
      dir + "vlog" + label + "_" + std::to_string(platform::CurrentProcessId()) + ".log";
  int fd = platform::OpenPrivateFile(path, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0)
    return;
  g_log_fd = fd;
}

void CloseModuleLog() {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (g_log_fd >= 0)
    close(g_log_fd);
  g_log_fd = -1;
  g_log_opened = false;  // a later attach of the module opens it again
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
  std::lock_guard<std::mutex> lock(LogMutex());
  WriteAll(g_log_fd >= 0 ? g_log_fd : STDOUT_FILENO, line.data(), line.size());
}

}  // namespace vesk::capture

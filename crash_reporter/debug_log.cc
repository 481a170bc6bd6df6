#include "crash_reporter/debug_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace hvcr {
namespace {

int OpenChannel() {
  const char* file = getenv("HVCR_DEBUG_FILE");
  if (file && *file)
    return open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const char* mode = getenv("HVCR_DEBUG");
  if (mode && strcmp(mode, "stderr") == 0)
    return STDERR_FILENO;
  return -1;
}

}  // namespace

int DebugFd() {
  // Kept open for the life of the process: the crash handler writes to it
  // with nothing but system calls, up to the process's last moment.
  static const int fd = OpenChannel();
  return fd;
}

void DebugOutput(std::string_view text) {
  const int fd = DebugFd();
  if (fd < 0 || text.empty())
    return;
  // One write per line, so lines of several threads and processes never mix.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

void DebugLog(const char* format, ...) {
  if (!format || DebugFd() < 0)
    return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  std::string line = "[HVCR] ";
  const size_t at = line.size();
  line.resize(at + static_cast<size_t>(length) + 1);
  vsnprintf(line.data() + at, static_cast<size_t>(length) + 1, format, again);
  va_end(again);
  line.back() = '\n';
  DebugOutput(line);
}

}  // namespace hvcr

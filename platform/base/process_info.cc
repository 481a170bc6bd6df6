#include "platform/base/process_info.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/base/scoped_fd.h"

namespace vesk::platform {

namespace {

// Reads a small /proc file into `buffer`; returns its length, or -1 with
// errno set.
ssize_t ReadProcFile(const char* path, char* buffer, size_t size) {
  const ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.is_valid())
    return -1;
  size_t total = 0;
  while (total + 1 < size) {
    const ssize_t n = read(fd.get(), buffer + total, size - 1 - total);
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    total += static_cast<size_t>(n);
  }
  buffer[total] = '\0';
  return static_cast<ssize_t>(total);
}

// The fields of /proc/<pid>/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses: the text after the
// last ')' starts with field 3 (state).
const char* FieldsAfterName(const char* stat) {
  const char* close_paren = strrchr(stat, ')');
  if (!close_paren || close_paren[1] != ' ')
    return nullptr;
  return close_paren + 2;
}

bool ReadStat(uint32_t pid, char* buffer, size_t size) {
  if (pid == 0) {
    errno = ESRCH;
    return false;
  }
  char path[64];
  snprintf(path, sizeof(path), "/proc/%u/stat", pid);
  if (ReadProcFile(path, buffer, size) > 0)
    return true;
  if (errno == 0)
    errno = ESRCH;  // an empty file: the process is going
  return false;
}

}  // namespace

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

bool ProcessIsAlive(uint32_t pid) {
  char stat[1024];
  if (!ReadStat(pid, stat, sizeof(stat)))
    return false;
  const char* fields = FieldsAfterName(stat);
  if (!fields)
    return false;
  return fields[0] != 'Z' && fields[0] != 'X' && fields[0] != 'x';
}

bool GetProcessCreationTime(uint32_t pid, uint64_t* start) {
  return QueryProcessCreationTime(pid, start) == ProcessQuery::kFound;
}

ProcessQuery QueryProcessCreationTime(uint32_t pid, uint64_t* start, int* error) {
  char stat[1024];
  errno = 0;
  if (!ReadStat(pid, stat, sizeof(stat))) {
    const int e = errno;
    if (error)
      *error = e;
    return e == ENOENT || e == ESRCH ? ProcessQuery::kNoProcess : ProcessQuery::kFailed;
  }
  if (error)
    *error = 0;
  const char* p = FieldsAfterName(stat);
  if (!p)
    return ProcessQuery::kFailed;
  // Field 3 is at p; step over 19 more blank-separated fields to field 22.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (!p)
      return ProcessQuery::kFailed;
    ++p;
  }
  char* end = nullptr;
  const unsigned long long value = strtoull(p, &end, 10);
  if (end == p || (*end != ' ' && *end != '\0' && *end != '\n'))
    return ProcessQuery::kFailed;
  if (start)
    *start = value;
  return ProcessQuery::kFound;
}

bool IsDebuggerAttached() {
  char status[4096];
  if (ReadProcFile("/proc/self/status", status, sizeof(status)) <= 0)
    return false;
  const char* tracer = strstr(status, "\nTracerPid:");
  if (!tracer)
    return false;
  return strtol(tracer + strlen("\nTracerPid:"), nullptr, 10) != 0;
}

}  // namespace vesk::platform

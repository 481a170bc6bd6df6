#include "crash_reporter/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "platform/base/temp_dir.h"

namespace hvcr {
namespace {

using vesk::platform::ScopedFd;

int SystemRenameNoReplace(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

std::atomic<RenameNoReplaceFunction> g_rename_no_replace{&SystemRenameNoReplace};

// Moves `from` to `to` unless `to` exists (EEXIST then). File systems that
// refuse the flag (NFS, 9p and many FUSE ones answer EINVAL) get a second
// name and the removal of the first: link() refuses to replace just the same.
int MoveNoReplace(const char* from, const char* to) {
  if (g_rename_no_replace.load()(from, to) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOTSUP && errno != ENOSYS)
    return -1;
  if (link(from, to) != 0)
    return -1;
  unlink(from);
  return 0;
}

// Opens a file to be read whole. O_NONBLOCK keeps the open itself from
// waiting on a FIFO or a device; anything but a regular file is refused
// before the first read.
ScopedFd OpenRegularFile(const std::string& path) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.is_valid())
    return {};
  struct stat st {};
  const int flags = fcntl(fd.get(), F_GETFL);
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return {};
  return fd;
}

bool ReadWhole(int fd, std::string* out, size_t max_bytes) {
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= max_bytes;
  if (ok)
    out->reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      ok = false;
    if (n <= 0)
      break;
    out->append(buffer, static_cast<size_t>(n));
    ok = out->size() <= max_bytes;
  }
  if (!ok)
    out->clear();
  return ok;
}

}  // namespace

bool ReadFileBytes(const std::string& path, std::string* out, size_t max_bytes) {
  out->clear();
  const ScopedFd fd = OpenRegularFile(path);
  return fd.is_valid() && ReadWhole(fd.get(), out, max_bytes);
}

LockedRead OpenLockedFile(const std::string& path,
                          std::string* out,
                          size_t max_bytes,
                          ScopedFd* file) {
  out->clear();
  ScopedFd fd = OpenRegularFile(path);
  if (!fd.is_valid())
    return LockedRead::kUnreadable;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return LockedRead::kBusy;
  if (!ReadWhole(fd.get(), out, max_bytes))
    return LockedRead::kUnreadable;
  *file = std::move(fd);
  return LockedRead::kRead;
}

bool WriteFileTruncate(const std::string& path, std::string_view bytes) {
  ScopedFd fd(vesk::platform::OpenPrivateFile(path, O_WRONLY | O_CREAT | O_TRUNC));
  if (!fd.is_valid())
    return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    if (ok)
      done += static_cast<size_t>(n);
  }
  // The data is only known to be in the file once close() has said so.
  return fd.Close() == 0 && ok;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  if (!WriteFileTruncate(temporary, bytes)) {
    RemoveFile(temporary);
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    RemoveFile(temporary);
    return false;
  }
  return true;
}

std::string StoreReport(const std::string& dir,
                        const std::string& id,
                        const std::string& kind,
                        std::string_view text) {
  const std::string temporary = dir + "/" + id + ".tmp";
  if (text.empty() || !WriteFileTruncate(temporary, text))
    return {};
  for (int n = 1; n <= 100; ++n) {
    std::string report =
        dir + "/" + id + (n == 1 ? std::string() : "-" + std::to_string(n)) + "." + kind;
    if (MoveNoReplace(temporary.c_str(), report.c_str()) == 0)
      return report;
    if (errno != EEXIST)
      break;
  }
  return {};
}

bool RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

void SetRenameNoReplaceForTesting(RenameNoReplaceFunction rename) {
  g_rename_no_replace.store(rename ? rename : &SystemRenameNoReplace);
}

}  // namespace hvcr

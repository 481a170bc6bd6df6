#include "platform/base/scoped_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vesk::platform {

void ScopedFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int ScopedFd::Close() {
  if (fd_ < 0)
    return 0;
  return ::close(release());
}

bool CreatePipe(ScopedFd* read_end, ScopedFd* write_end, int flags) {
  int fds[2];
  if (pipe2(fds, flags) != 0)
    return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

}  // namespace vesk::platform

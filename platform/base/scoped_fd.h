#pragma once

namespace vesk::platform {

// Owns a file descriptor and closes it when it goes out of scope or is reset,
// so every early return gives it back. Move-only: one owner at a time.
// Closing keeps errno as it was, so a failure can be logged after the
// descriptor of the failed call is gone.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  bool is_valid() const { return fd_ >= 0; }

  // Hands the descriptor over without closing it.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held, if anything, and takes `fd`.
  void reset(int fd = -1);
  // Closes now and returns close()'s own result (0, or -1 with errno set),
  // for writers that must know their data reached the file. Never retried:
  // on Linux the descriptor is gone even when close() fails.
  int Close();

 private:
  int fd_ = -1;
};

// A pipe whose two ends are owned; `flags` as for pipe2 (O_CLOEXEC,
// O_NONBLOCK). False, with errno set, when it cannot be made.
bool CreatePipe(ScopedFd* read_end, ScopedFd* write_end, int flags);

}  // namespace vesk::platform

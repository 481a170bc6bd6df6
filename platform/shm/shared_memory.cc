#include "platform/shm/shared_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/base/last_error.h"
#include "platform/base/names.h"

namespace vesk::platform {

// Lifetime: every holder keeps an open-file-description read lock on byte 0
// of the object. Whoever gets the write lock without waiting knows that no
// live process holds the object: a creator then (re)initialises it as new, an
// opener or the last closer removes it. OFD locks convert between read and
// write atomically and vanish with the process, which gives the Windows
// handle semantics. After taking a lock, a link count of 0 shows that the
// last holder removed the name meanwhile, and the step is retried.

namespace {

constexpr size_t kMaxNameLength = 255;  // NAME_MAX for the part after '/'
constexpr int kMaxAttempts = 64;

bool LockByte0(int fd, short type, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOMEM:
    case ENOSPC:
      return kErrorNotEnoughMemory;
    default:
      return kErrorInvalidParameter;
  }
}

// Checks that the object is a regular one of ours and private to us.
bool OwnedByUs(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

enum class Hold { kHeld, kRemoved, kFailed };

// Becomes a holder of a live object: waits for the read lock (a creator that
// is still setting the object up holds the write lock), then sees whether the
// last holder removed the name meanwhile.
Hold TakeHold(int fd, struct stat* st) {
  if (!LockByte0(fd, F_RDLCK, true) || fstat(fd, st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return Hold::kFailed;
  }
  return st->st_nlink == 0 ? Hold::kRemoved : Hold::kHeld;
}

uint8_t* MapWhole(int fd, uint32_t size) {
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return data == MAP_FAILED ? nullptr : static_cast<uint8_t*>(data);
}

// "/vesk.<uid>." and, when VESK_SHM_NAMESPACE is set (tests that run side by
// side each take their own), "<namespace>.". Read once per process.
const std::string& NamePrefix() {
  static const std::string prefix = [] {
    std::string p = "/vesk." + std::to_string(geteuid()) + ".";
    const char* ns = std::getenv("VESK_SHM_NAMESPACE");
    if (ns && *ns) {
      p += EscapeName(ns);
      p.push_back('.');
    }
    return p;
  }();
  return prefix;
}

}  // namespace

std::string ObjectNameFor(std::string_view win_name) {
  std::string name = NamePrefix() + EscapeName(win_name);
  if (name.size() - 1 > kMaxNameLength)
    return {};
  return name;
}

SharedMemory::SharedMemory(std::string object_name, int fd, uint8_t* data, uint32_t size)
    : object_name_(std::move(object_name)), fd_(fd), data_(data), size_(size) {}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : object_name_(std::move(other.object_name_)),
      fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Reset();
    object_name_ = std::move(other.object_name_);
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  Reset();
}

void SharedMemory::Reset() {
  if (data_)
    munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  if (fd_ >= 0) {
    // Getting the write lock at once means nobody else holds the object.
    struct stat st;
    if (LockByte0(fd_, F_WRLCK, false) && fstat(fd_, &st) == 0 && st.st_nlink > 0)
      shm_unlink(object_name_.c_str());
    close(fd_);
    fd_ = -1;
  }
}

std::unique_ptr<SharedMemory> SharedMemory::MapHeld(const std::string& object_name,
                                                    int fd,
                                                    uint32_t size) {
  uint8_t* data = MapWhole(fd, size);
  if (!data) {
    close(fd);
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  return std::unique_ptr<SharedMemory>(new SharedMemory(object_name, fd, data, size));
}

std::unique_ptr<SharedMemory> SharedMemory::Create(std::string_view win_name,
                                                   uint32_t size,
                                                   bool* existed) {
  const std::string object_name = ObjectNameFor(win_name);
  if (object_name.empty()) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return CreateObject(object_name, size, existed, nullptr);
}

std::unique_ptr<SharedMemory> SharedMemory::Open(std::string_view win_name) {
  const std::string object_name = ObjectNameFor(win_name);
  if (object_name.empty()) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return OpenObject(object_name);
}

std::unique_ptr<SharedMemory> SharedMemory::CreateObject(const std::string& object_name,
                                                         uint32_t size,
                                                         bool* existed,
                                                         InitFn init) {
  if (existed)
    *existed = false;
  if (size == 0 || object_name.empty()) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const int fd = shm_open(object_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      SetLastError(ErrorFromErrno(errno));
      return nullptr;
    }
    struct stat st;
    if (LockByte0(fd, F_WRLCK, false)) {
      // No live holder: the object is brand new or left over; make it new.
      if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
        close(fd);
        continue;
      }
      if (!OwnedByUs(st)) {
        close(fd);
        SetLastError(kErrorAccessDenied);
        return nullptr;
      }
      uint8_t* data = nullptr;
      if (ftruncate(fd, 0) != 0 || ftruncate(fd, size) != 0 || !(data = MapWhole(fd, size))) {
        const uint32_t error = ErrorFromErrno(errno);
        shm_unlink(object_name.c_str());
        close(fd);
        SetLastError(error == kErrorInvalidParameter ? kErrorNotEnoughMemory : error);
        return nullptr;
      }
      if (init)
        init(data, size);
      LockByte0(fd, F_RDLCK, true);  // atomic conversion: we stay a holder
      SetLastError(0);
      return std::unique_ptr<SharedMemory>(new SharedMemory(object_name, fd, data, size));
    }
    // A live holder has it.
    const Hold hold = TakeHold(fd, &st);
    if (hold != Hold::kHeld) {
      close(fd);
      if (hold == Hold::kRemoved)
        continue;
      return nullptr;
    }
    if (!OwnedByUs(st)) {
      close(fd);
      SetLastError(kErrorAccessDenied);
      return nullptr;
    }
    // Never map beyond the object's end (SIGBUS): an object smaller than
    // asked for is refused, a larger one is mapped whole.
    if (st.st_size < static_cast<off_t>(size) || st.st_size > UINT32_MAX) {
      close(fd);
      SetLastError(kErrorInvalidParameter);
      return nullptr;
    }
    auto memory = MapHeld(object_name, fd, static_cast<uint32_t>(st.st_size));
    if (memory) {
      if (existed)
        *existed = true;
      SetLastError(kErrorAlreadyExists);
    }
    return memory;
  }
  SetLastError(kErrorAccessDenied);
  return nullptr;
}

std::unique_ptr<SharedMemory> SharedMemory::OpenObject(const std::string& object_name) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const int fd = shm_open(object_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      SetLastError(ErrorFromErrno(errno));
      return nullptr;
    }
    struct stat st;
    if (LockByte0(fd, F_WRLCK, false)) {
      // Nobody holds it: a leftover of a crashed holder. Remove it.
      if (fstat(fd, &st) == 0 && st.st_nlink > 0 && OwnedByUs(st))
        shm_unlink(object_name.c_str());
      close(fd);
      SetLastError(kErrorFileNotFound);
      return nullptr;
    }
    const Hold hold = TakeHold(fd, &st);
    if (hold != Hold::kHeld) {
      close(fd);
      if (hold == Hold::kRemoved)
        continue;
      return nullptr;
    }
    if (!OwnedByUs(st) || st.st_size == 0 || st.st_size > UINT32_MAX) {
      close(fd);
      SetLastError(st.st_size == 0 ? kErrorFileNotFound : kErrorAccessDenied);
      return nullptr;
    }
    auto memory = MapHeld(object_name, fd, static_cast<uint32_t>(st.st_size));
    if (memory)
      SetLastError(0);
    return memory;
  }
  SetLastError(kErrorFileNotFound);
  return nullptr;
}

}  // namespace vesk::platform

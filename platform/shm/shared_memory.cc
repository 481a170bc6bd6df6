#include "platform/shm/shared_memory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "platform/base/last_error.h"
#include "platform/base/names.h"
#include "platform/base/temp_dir.h"
#include "platform/shm/shared_access.h"

namespace vesk::platform {

// Lifetime: every holder keeps an open-file-description read lock on byte 0
// of the object. Whoever gets the write lock without waiting knows that no
// live process holds the object: a creator then (re)initialises it as new, an
// opener or the last closer removes it. OFD locks convert between read and
// write atomically and vanish with the process, which gives the Windows
// handle semantics. After taking a lock, a link count of 0 shows that the
// last holder removed the name meanwhile, and the step is retried. Objects
// are files of a private folder (see SharedMemoryFolder), opened relative to
// it and never through a link.

namespace {

constexpr size_t kMaxNameLength = 255;  // NAME_MAX
constexpr int kMaxAttempts = 64;

std::atomic<bool> g_protect_all{false};

// The reason of the calling thread's last failure. A plain array: this code
// also runs inside games, where a thread's C++ objects may be gone before
// the module's own teardown.
thread_local char g_failure[512];

void SetFailure(const std::string& object, const std::string& reason) {
  snprintf(g_failure, sizeof(g_failure), "%s: %s", object.c_str(), reason.c_str());
}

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

struct ObjectFolder {
  std::string path;  // with a trailing '/'; "" when unusable
  std::string error;
  int fd = -1;
};

ObjectFolder* MakeObjectFolder() {
  auto* folder = new ObjectFolder();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string root = runtime && *runtime ? std::string(runtime) + "/vesk-shm"
                                         : "/dev/shm/vesk-" + std::to_string(geteuid());
  std::string path = PreparePrivateDir(root, &folder->error);
  const char* ns = std::getenv("VESK_SHM_NAMESPACE");
  if (!path.empty() && ns && *ns)
    path = PreparePrivateDir(path + EscapeName(ns), &folder->error);
  if (!path.empty()) {
    folder->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder->fd < 0)
      folder->error = path + ": " + strerror(errno);
    else
      folder->path = path;
  }
  if (folder->path.empty())
    folder->error = "no private folder for shared memory (" + folder->error + ")";
  return folder;
}

// Made once and never destroyed (games may still close objects after the
// C++ destructors of a module have run).
const ObjectFolder& Folder() {
  static const ObjectFolder* folder = MakeObjectFolder();
  return *folder;
}

// Opens `object_name` in the folder, never through a link.
ScopedFd OpenInFolder(const std::string& object_name, int flags, mode_t mode) {
  const ObjectFolder& folder = Folder();
  if (folder.fd < 0) {
    errno = EACCES;
    return ScopedFd();
  }
  return ScopedFd(openat(folder.fd, object_name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

void UnlinkInFolder(const std::string& object_name) {
  unlinkat(Folder().fd, object_name.c_str(), 0);
}

}  // namespace

const std::string& SharedMemoryFolder() {
  const ObjectFolder& folder = Folder();
  if (folder.path.empty())
    SetFailure("shared memory", folder.error);
  return folder.path;
}

const char* SharedMemoryFailure() {
  return g_failure;
}

std::string ObjectNameFor(std::string_view win_name) {
  std::string name = EscapeName(win_name);
  if (name.empty() || name.size() > kMaxNameLength)
    return {};
  return name;
}

int SweepUnheldObjects() {
  const ObjectFolder& folder = Folder();
  if (folder.fd < 0)
    return 0;
  DIR* dir = opendir(folder.path.c_str());
  if (!dir)
    return 0;
  int removed = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)
      continue;
    const std::string name = entry->d_name;
    const ScopedFd fd = OpenInFolder(name, O_RDWR | O_NONBLOCK, 0);
    if (!fd.is_valid())
      continue;
    // The write lock at once: no live holder. A link count of 0 means the
    // last holder removed it meanwhile; after that the name may already
    // belong to a new object, which must stay.
    struct stat st;
    if (LockByte0(fd.get(), F_WRLCK, false) && fstat(fd.get(), &st) == 0 && st.st_nlink > 0 &&
        OwnedByUs(st)) {
      UnlinkInFolder(name);
      ++removed;
    }
  }
  closedir(dir);
  return removed;
}

SharedMemory::SharedMemory(std::string object_name, ScopedFd fd, uint8_t* data, uint32_t size)
    : object_name_(std::move(object_name)), fd_(std::move(fd)), data_(data), size_(size) {
  if (g_protect_all.load(std::memory_order_relaxed))
    ProtectFromShrinking();
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : object_name_(std::move(other.object_name_)),
      fd_(std::move(other.fd_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      protection_(std::exchange(other.protection_, -1)),
      keep_when_lost_(other.keep_when_lost_) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Reset();
    object_name_ = std::move(other.object_name_);
    fd_ = std::move(other.fd_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    protection_ = std::exchange(other.protection_, -1);
    keep_when_lost_ = other.keep_when_lost_;
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  Reset();
}

void SharedMemory::ProtectFromShrinking(bool keep_when_lost) {
  keep_when_lost_ = keep_when_lost_ || keep_when_lost;
  if (protection_ < 0 && data_)
    protection_ = ProtectSharedRange(data_, size_);
}

bool SharedMemory::lost() const {
  return SharedRangeLost(protection_);
}

void SharedMemory::ProtectAllMappings() {
  g_protect_all.store(true, std::memory_order_relaxed);
}

void SharedMemory::Reset() {
  const bool keep = keep_when_lost_ && lost();
  UnprotectSharedRange(protection_);
  protection_ = -1;
  if (data_ && !keep)
    munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  if (fd_.is_valid()) {
    // Getting the write lock at once means nobody else holds the object.
    struct stat st;
    if (LockByte0(fd_.get(), F_WRLCK, false) && fstat(fd_.get(), &st) == 0 && st.st_nlink > 0)
      UnlinkInFolder(object_name_);
    fd_.reset();
  }
}

std::unique_ptr<SharedMemory> SharedMemory::MapHeld(const std::string& object_name,
                                                    ScopedFd fd,
                                                    uint32_t size) {
  uint8_t* data = MapWhole(fd.get(), size);
  if (!data) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  return std::unique_ptr<SharedMemory>(new SharedMemory(object_name, std::move(fd), data, size));
}

std::unique_ptr<SharedMemory> SharedMemory::Create(std::string_view win_name,
                                                   uint32_t size,
                                                   bool* existed) {
  const std::string object_name = ObjectNameFor(win_name);
  if (object_name.empty()) {
    if (existed)
      *existed = false;
    SetFailure(std::string(win_name.substr(0, 64)), "not a usable object name");
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return CreateObject(object_name, size, existed, nullptr);
}

std::unique_ptr<SharedMemory> SharedMemory::Open(std::string_view win_name) {
  const std::string object_name = ObjectNameFor(win_name);
  if (object_name.empty()) {
    SetFailure(std::string(win_name.substr(0, 64)), "not a usable object name");
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return OpenObject(object_name);
}

bool SharedMemory::RemoveName(std::string_view win_name) {
  const std::string object_name = ObjectNameFor(win_name);
  const ObjectFolder& folder = Folder();
  if (object_name.empty() || folder.fd < 0)
    return false;
  struct stat st;
  if (fstatat(folder.fd, object_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !OwnedByUs(st))
    return false;
  return unlinkat(folder.fd, object_name.c_str(), 0) == 0;
}

namespace {

// Sets the last error and the reason that names the object; returns null.
std::nullptr_t Fail(const std::string& object_name, uint32_t error, const std::string& reason) {
  const ObjectFolder& folder = Folder();
  SetFailure(folder.path.empty() ? object_name : folder.path + object_name, reason);
  SetLastError(error);
  return nullptr;
}

std::nullptr_t FailOpen(const std::string& object_name, int error) {
  const ObjectFolder& folder = Folder();
  if (folder.fd < 0)
    return Fail(object_name, kErrorAccessDenied, folder.error);
  return Fail(object_name, ErrorFromErrno(error), strerror(error));
}

constexpr char kNotPrivate[] = "not a private object of this user (owner or mode), refused";

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::CreateObject(const std::string& object_name,
                                                         uint32_t size,
                                                         bool* existed,
                                                         InitFn init) {
  if (existed)
    *existed = false;
  if (size == 0 || object_name.empty())
    return Fail(object_name, kErrorInvalidParameter, "no name or no size");
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    ScopedFd fd = OpenInFolder(object_name, O_RDWR | O_CREAT, 0600);
    if (!fd.is_valid())
      return FailOpen(object_name, errno);
    struct stat st;
    if (LockByte0(fd.get(), F_WRLCK, false)) {
      // No live holder: the object is brand new or left over; make it new.
      if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0) {
        continue;
      }
      if (!OwnedByUs(st)) {
        return Fail(object_name, kErrorAccessDenied, kNotPrivate);
      }
      // Every page is reserved now: a sparse object on a full file system
      // would raise SIGBUS at the first write into a page it cannot back,
      // in whichever process writes first.
      uint8_t* data = nullptr;
      int saved = ftruncate(fd.get(), 0) != 0 ? errno : posix_fallocate(fd.get(), 0, size);
      if (saved == 0 && !(data = MapWhole(fd.get(), size)))
        saved = errno;
      if (saved != 0) {
        const uint32_t error = ErrorFromErrno(saved);
        UnlinkInFolder(object_name);
        return Fail(
            object_name, error == kErrorInvalidParameter ? kErrorNotEnoughMemory : error,
            "cannot be made " + std::to_string(size) + " bytes large (" + strerror(saved) + ")");
      }
      if (init)
        init(data, size);
      LockByte0(fd.get(), F_RDLCK, true);  // atomic conversion: we stay a holder
      g_failure[0] = 0;
      SetLastError(0);
      return std::unique_ptr<SharedMemory>(
          new SharedMemory(object_name, std::move(fd), data, size));
    }
    // A live holder has it.
    const Hold hold = TakeHold(fd.get(), &st);
    if (hold != Hold::kHeld) {
      const int saved = errno;
      if (hold == Hold::kRemoved)
        continue;
      return FailOpen(object_name, saved);
    }
    if (!OwnedByUs(st)) {
      return Fail(object_name, kErrorAccessDenied, kNotPrivate);
    }
    // Never map beyond the object's end (SIGBUS): an object smaller than
    // asked for is refused, a larger one is mapped whole.
    if (st.st_size < static_cast<off_t>(size) || st.st_size > UINT32_MAX) {
      return Fail(object_name, kErrorInvalidParameter,
                  "held already with " + std::to_string(st.st_size) + " bytes, " +
                      std::to_string(size) + " asked for");
    }
    auto memory = MapHeld(object_name, std::move(fd), static_cast<uint32_t>(st.st_size));
    if (!memory)
      return Fail(object_name, kErrorNotEnoughMemory, "cannot be mapped");
    if (existed)
      *existed = true;
    g_failure[0] = 0;
    SetLastError(kErrorAlreadyExists);
    return memory;
  }
  return Fail(object_name, kErrorAccessDenied, "keeps vanishing while it is opened");
}

std::unique_ptr<SharedMemory> SharedMemory::OpenObject(const std::string& object_name) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    ScopedFd fd = OpenInFolder(object_name, O_RDWR, 0);
    if (!fd.is_valid())
      return FailOpen(object_name, errno);
    struct stat st;
    if (LockByte0(fd.get(), F_WRLCK, false)) {
      // Nobody holds it: a leftover of a crashed holder. Remove it.
      if (fstat(fd.get(), &st) == 0 && st.st_nlink > 0 && OwnedByUs(st))
        UnlinkInFolder(object_name);
      return Fail(object_name, kErrorFileNotFound, "no process holds it");
    }
    const Hold hold = TakeHold(fd.get(), &st);
    if (hold != Hold::kHeld) {
      const int saved = errno;
      if (hold == Hold::kRemoved)
        continue;
      return FailOpen(object_name, saved);
    }
    if (!OwnedByUs(st) || st.st_size == 0 || st.st_size > UINT32_MAX) {
      if (st.st_size == 0)
        return Fail(object_name, kErrorFileNotFound, "empty");
      return Fail(object_name, kErrorAccessDenied, kNotPrivate);
    }
    auto memory = MapHeld(object_name, std::move(fd), static_cast<uint32_t>(st.st_size));
    if (!memory)
      return Fail(object_name, kErrorNotEnoughMemory, "cannot be mapped");
    g_failure[0] = 0;
    SetLastError(0);
    return memory;
  }
  return Fail(object_name, kErrorFileNotFound, "keeps vanishing while it is opened");
}

}  // namespace vesk::platform

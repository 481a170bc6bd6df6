#include "platform/shm/named_mutex.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstring>

#include "platform/base/last_error.h"

namespace vesk::platform {

namespace {

constexpr uint32_t kMutexMagic = 0x584D5356;  // "VSMX"

struct MutexBlock {
  uint32_t magic;
  uint32_t reserved;
  pthread_mutex_t mutex;
};

// Mutex objects get a suffix that no escaped name can end in ('.' is always
// escaped), so a mutex and a mapping of the same name never meet.
std::string MutexObjectName(std::string_view win_name) {
  std::string name = ObjectNameFor(win_name);
  if (name.empty())
    return {};
  name += ".mutex";
  if (name.size() > 255)
    return {};
  return name;
}

void InitMutexBlock(uint8_t* data, uint32_t /*size*/) {
  auto* block = reinterpret_cast<MutexBlock*>(data);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);  // like a Windows mutex
  pthread_mutex_init(&block->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  block->magic = kMutexMagic;
}

MutexBlock* BlockOf(SharedMemory* memory) {
  if (!memory || memory->size() < sizeof(MutexBlock) || memory->lost())
    return nullptr;
  auto* block = reinterpret_cast<MutexBlock*>(memory->data());
  return block->magic == kMutexMagic ? block : nullptr;
}

}  // namespace

NamedMutex::NamedMutex(std::unique_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}

NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view win_name, bool* existed) {
  const std::string name = MutexObjectName(win_name);
  if (name.empty()) {
    if (existed)
      *existed = false;
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto memory = SharedMemory::CreateObject(name, sizeof(MutexBlock), existed, &InitMutexBlock);
  if (!memory)
    return nullptr;
  const uint32_t error = GetLastError();
  memory->ProtectFromShrinking(/*keep_when_lost=*/true);
  if (!BlockOf(memory.get())) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  SetLastError(error);
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(memory)));
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view win_name) {
  const std::string name = MutexObjectName(win_name);
  if (name.empty()) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto memory = SharedMemory::OpenObject(name);
  if (!memory)
    return nullptr;
  memory->ProtectFromShrinking(/*keep_when_lost=*/true);
  if (!BlockOf(memory.get())) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(memory)));
}

WaitResult NamedMutex::Wait(uint32_t timeout_ms) {
  MutexBlock* block = BlockOf(memory_.get());
  if (!block) {
    SetLastError(kErrorInvalidHandle);
    return WaitResult::kFailed;
  }
  int rc;
  if (timeout_ms == kInfinite) {
    rc = pthread_mutex_lock(&block->mutex);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(&block->mutex);
    if (rc == EBUSY)
      rc = ETIMEDOUT;
  } else {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_clocklock(&block->mutex, CLOCK_MONOTONIC, &deadline);
  }
  if (memory_->lost()) {
    // Another holder made the object smaller while we waited: what we
    // locked (if anything) is a private copy of zeros, no mutex any more.
    SetLastError(kErrorInvalidHandle);
    return WaitResult::kFailed;
  }
  switch (rc) {
    case 0:
      return WaitResult::kAcquired;
    case EOWNERDEAD:
      // We own it now; mark it usable again, as Windows does for an
      // abandoned mutex.
      pthread_mutex_consistent(&block->mutex);
      return WaitResult::kAbandoned;
    case ETIMEDOUT:
      SetLastError(kErrorTimeout);
      return WaitResult::kTimeout;
    default:
      SetLastError(kErrorInvalidHandle);
      return WaitResult::kFailed;
  }
}

void NamedMutex::Release() {
  if (MutexBlock* block = BlockOf(memory_.get()))
    pthread_mutex_unlock(&block->mutex);
}

bool NamedMutex::lost() const {
  return memory_ && memory_->lost();
}

}  // namespace vesk::platform

#pragma once

#include <memory>
#include <string_view>

#include "platform/shm/shared_memory.h"

namespace vesk::platform {

enum class WaitResult { kAcquired, kAbandoned, kTimeout, kFailed };

// A named mutex shared between processes, with Windows semantics: recursive
// for the owning thread, and when its owner dies while holding it the next
// waiter gets it with kAbandoned. It lives in its own shared-memory object
// (robust process-shared pthread mutex) with the same lifetime as
// SharedMemory; mutex names and mapping names never collide.
// Wait and Release may be called from any thread; Release only by the owner.
// The object lives in memory every holder can shrink; that never ends this
// process: the mutex then counts as lost and every Wait gives kFailed.
class NamedMutex {
 public:
  // *existed (optional) is true when a live holder had the mutex already.
  // Returns nullptr on failure (last error set).
  static std::unique_ptr<NamedMutex> Create(std::string_view win_name, bool* existed);
  // nullptr with last error 2 when no live holder has it.
  static std::unique_ptr<NamedMutex> Open(std::string_view win_name);

  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  // Waits up to timeout_ms (kInfinite: no limit) for ownership.
  // kAbandoned: acquired, and the previous owner died holding it.
  WaitResult Wait(uint32_t timeout_ms);
  // Gives up one level of ownership held by the calling thread.
  void Release();
  // True when another holder made the mutex's object smaller: every Wait
  // fails from then on (the process is not harmed).
  bool lost() const;

  ~NamedMutex();

 private:
  explicit NamedMutex(std::unique_ptr<SharedMemory> memory);
  std::unique_ptr<SharedMemory> memory_;
};

}  // namespace vesk::platform

#include "platform/shm/shared_access.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vesk::platform {

namespace {

thread_local sigjmp_buf* g_guard = nullptr;
struct sigaction g_previous {};
std::once_flag g_installed;

// Protected ranges. The signal handler reads them, so they are plain
// lock-free words: a slot is taken by setting `start` (0 = free), filled,
// and published by setting `end` last; it is freed in the reverse order.
struct ProtectedRange {
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> lost{false};
};
constexpr int kMaxProtectedRanges = 1024;
ProtectedRange g_ranges[kMaxProtectedRanges];

// Replaces the protected range holding `address` with private zero pages;
// false when no protected range holds it. Async-signal-safe: the mapping
// goes through the system call itself, not a library wrapper.
bool PatchRange(uintptr_t address) {
  for (ProtectedRange& range : g_ranges) {
    const uintptr_t start = range.start.load(std::memory_order_acquire);
    const uintptr_t end = range.end.load(std::memory_order_acquire);
    if (start == 0 || end == 0 || address < start || address >= end)
      continue;
    const long result = syscall(SYS_mmap, start, end - start, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (result == -1)
      return false;
    range.lost.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void OnBusError(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool patched = info && PatchRange(reinterpret_cast<uintptr_t>(info->si_addr));
  if (sigjmp_buf* guard = g_guard) {
    g_guard = nullptr;
    errno = saved_errno;
    siglongjmp(*guard, 1);
  }
  errno = saved_errno;
  if (patched)
    return;  // the access is made again, on the zero pages
  // Not one of ours: as if we had never been there.
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(signo, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_IGN)
    return;
  if (g_previous.sa_handler != SIG_DFL) {
    g_previous.sa_handler(signo);
    return;
  }
  signal(signo, SIG_DFL);
  raise(signo);
}

void Install() {
  struct sigaction action {};
  action.sa_sigaction = &OnBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

// Runs `access` (plain memory operations only: nothing to unwind) and
// answers false when it raised SIGBUS.
template <class Access>
bool Guarded(Access access) {
  std::call_once(g_installed, &Install);
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0)
    return false;
  g_guard = &jump;
  access();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_guard = nullptr;
  return true;
}

}  // namespace

bool SharedRead(void* to, const void* shared, size_t length) {
  return length == 0 || Guarded([=] { std::memcpy(to, shared, length); });
}

bool SharedWrite(void* shared, const void* from, size_t length) {
  return length == 0 || Guarded([=] { std::memcpy(shared, from, length); });
}

bool SharedLoad32(const void* shared, uint32_t* value) {
  auto* word = static_cast<uint32_t*>(const_cast<void*>(shared));
  return Guarded([=] { *value = __atomic_load_n(word, __ATOMIC_ACQUIRE); });
}

bool SharedStore32(void* shared, uint32_t value) {
  auto* word = static_cast<uint32_t*>(shared);
  return Guarded([=] { __atomic_store_n(word, value, __ATOMIC_RELEASE); });
}

bool SharedCompareExchange32(void* shared, uint32_t expected, uint32_t desired, bool* done) {
  auto* word = static_cast<uint32_t*>(shared);
  return Guarded([=] {
    uint32_t e = expected;
    *done =
        __atomic_compare_exchange_n(word, &e, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  });
}

int ProtectSharedRange(void* start, size_t length) {
  const auto from = reinterpret_cast<uintptr_t>(start);
  if (from == 0 || length == 0)
    return -1;
  std::call_once(g_installed, &Install);
  for (int i = 0; i < kMaxProtectedRanges; ++i) {
    uintptr_t free = 0;
    if (!g_ranges[i].start.compare_exchange_strong(free, from, std::memory_order_acq_rel))
      continue;
    g_ranges[i].lost.store(false, std::memory_order_relaxed);
    g_ranges[i].end.store(from + length, std::memory_order_release);
    return i;
  }
  return -1;
}

bool SharedRangeLost(int handle) {
  return handle >= 0 && handle < kMaxProtectedRanges &&
         g_ranges[handle].lost.load(std::memory_order_acquire);
}

void UnprotectSharedRange(int handle) {
  if (handle < 0 || handle >= kMaxProtectedRanges)
    return;
  g_ranges[handle].end.store(0, std::memory_order_release);
  g_ranges[handle].start.store(0, std::memory_order_release);
}

}  // namespace vesk::platform

#include "platform/shm/shared_access.h"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace vesk::platform {

namespace {

thread_local sigjmp_buf* g_guard = nullptr;
struct sigaction g_previous {};
std::once_flag g_installed;

void OnBusError(int signo, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = g_guard) {
    g_guard = nullptr;
    siglongjmp(*guard, 1);
  }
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

}  // namespace vesk::platform

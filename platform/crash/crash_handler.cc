#include "platform/crash/crash_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/crash/minidump_writer.h"

namespace vesk::platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Room for the writer and, in instrumented builds, the sanitizers' handlers.
constexpr size_t kAlternateStackSize = 256 * 1024;

char g_dump_path[PATH_MAX];
void (*g_after_dump)(int) = nullptr;
std::atomic<int> g_dumping{0};

void RestoreDefault(int signo) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
}

void OnCrashSignal(int signo, siginfo_t* info, void* context) {
  // A fault inside this handler never gets here (the signal is blocked, so
  // the kernel ends the process at once). Another thread crashing while the
  // first one dumps waits for that dump, which ends the process.
  if (g_dumping.exchange(1) != 0) {
    OfferThreadContext(static_cast<ucontext_t*>(context));
    for (int waited = 0; waited < 1000 && g_dumping.load() == 1; ++waited) {
      timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  } else {
    // Closed by hand: a crashed process runs nothing but system calls here.
    const int fd = open(g_dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The other threads stay stopped until the process ends.
      SuspendOtherThreads();
      WriteMinidump(fd, signo, info, static_cast<ucontext_t*>(context));
      close(fd);
    }
    if (g_after_dump)
      g_after_dump(signo);
    g_dumping.store(2);
  }
  // End the way the signal would have ended us: the default action, raised
  // again at this thread. It is blocked while we run, so it arrives the
  // moment the handler returns (a fault would also recur on its own).
  for (int s : kSignals)
    RestoreDefault(s);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
}

// The alternate stack of one thread, with a guard page below it, given back
// when the thread ends.
class AlternateStack {
 public:
  AlternateStack() = default;
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;
  ~AlternateStack() {
    if (!mapping_)
      return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == Usable() &&
        !(current.ss_flags & SS_DISABLE)) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) != 0)
        return;  // running on it: it stays
    }
    munmap(mapping_, kGuardSize + kAlternateStackSize);
  }

  bool Install() {
    if (!mapping_) {
      void* mapping = mmap(nullptr, kGuardSize + kAlternateStackSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (mapping == MAP_FAILED)
        return false;
      mapping_ = static_cast<char*>(mapping);
      mprotect(mapping_, kGuardSize, PROT_NONE);
    }
    stack_t alternate = {};
    alternate.ss_sp = Usable();
    alternate.ss_size = kAlternateStackSize;
    return sigaltstack(&alternate, nullptr) == 0;
  }

 private:
  static constexpr size_t kGuardSize = 4096;
  char* Usable() const { return mapping_ + kGuardSize; }
  char* mapping_ = nullptr;
};

}  // namespace

bool InstallAlternateStackForThread() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kAlternateStackSize)
    return true;  // one of ours from before, or the thread's own
  thread_local AlternateStack stack;
  return stack.Install();
}

bool InstallCrashHandlers(const char* dump_path, void (*after_dump)(int signo)) {
  if (!dump_path || !*dump_path || strlen(dump_path) >= sizeof(g_dump_path))
    return false;
  memcpy(g_dump_path, dump_path, strlen(dump_path) + 1);
  g_after_dump = after_dump;
  PrepareMinidumpWriter();
  if (!InstallAlternateStackForThread())
    return false;
  for (int signo : kSignals) {
    struct sigaction action = {};
    action.sa_sigaction = &OnCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);  // nothing else runs on top of the dump
    if (sigaction(signo, &action, nullptr) != 0)
      return false;
  }
  return true;
}

}  // namespace vesk::platform

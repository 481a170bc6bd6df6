#include "crash_reporter/crash_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "crash_reporter/debug_log.h"
#include "platform/crash/crash_handler.h"
#include "platform/crash/minidump_writer.h"

namespace hvcr {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// A crash that comes second waits at most this long for the first dump.
constexpr int kWaitSteps = 1000;  // of 10 ms

char g_uuid_path[PATH_MAX];
char g_final_path[PATH_MAX];
struct sigaction g_previous[NSIG];
std::atomic<bool> g_armed{false};
std::atomic<int> g_dumping{0};  // 0 idle, 1 writing, 2 written
bool g_installed = false;

void WriteText(const char* text) {
  const int fd = DebugFd();
  if (fd < 0)
    return;
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

bool IsOurs(int signo) {
  struct sigaction current {};
  return sigaction(signo, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
         current.sa_sigaction != nullptr &&
         reinterpret_cast<void*>(current.sa_sigaction) ==
             reinterpret_cast<void*>(g_previous[0].sa_sigaction);
}

// A fault of the program itself happens again when the handler returns; a
// signal that was sent (abort, kill, a trap that already stepped past its
// instruction) must be sent again, and arrives once the handler returns.
void Redeliver(int signo, const siginfo_t* info) {
  const bool recurs = (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE) &&
                      info && info->si_code > 0;
  if (!recurs)
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
}

void EndWithDefault(int signo, const siginfo_t* info) {
  for (int s : kSignals) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(s, &action, nullptr);
  }
  Redeliver(signo, info);
}

void HandOn(int signo, const siginfo_t* info) {
  for (int s : kSignals)
    sigaction(s, &g_previous[s], nullptr);
  Redeliver(signo, info);
}

// Renames the dump to the execution's name; the dump counts only when it
// was written whole.
bool OnMinidumpWritten(bool succeeded) {
  WriteText(g_uuid_path);
  WriteText(g_final_path);
  if (rename(g_uuid_path, g_final_path) == 0)
    WriteText("Renamed \n");
  else
    WriteText("Could not rename \n");
  return succeeded;
}

void OnCrashSignal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!g_armed.load()) {
    HandOn(signo, info);
    errno = saved_errno;
    return;
  }
  int idle = 0;
  if (!g_dumping.compare_exchange_strong(idle, 1)) {
    // Another thread is writing its dump and will end the process; this
    // thread's registers go into it.
    vesk::platform::OfferThreadContext(static_cast<ucontext_t*>(context));
    for (int i = 0; i < kWaitSteps && g_dumping.load() == 1; ++i) {
      timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    EndWithDefault(signo, info);
    errno = saved_errno;
    return;
  }
  bool written = false;
  // Closed by hand: a crashed process runs nothing but system calls here.
  const int fd = open(g_uuid_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Every thread of the process in the dump: the others wait until the
    // process ends (or go on when the crash is handed on).
    vesk::platform::SuspendOtherThreads();
    written = vesk::platform::WriteMinidump(fd, signo, info, static_cast<ucontext_t*>(context));
    written = close(fd) == 0 && written;
  }
  if (fd >= 0 && OnMinidumpWritten(written)) {
    g_dumping.store(2);
    EndWithDefault(signo, info);
  } else {
    if (fd >= 0 && !written)
      unlink(g_final_path);  // a partial dump is no report
    if (fd >= 0)
      vesk::platform::ResumeOtherThreads();
    g_dumping.store(2);
    HandOn(signo, info);
  }
  errno = saved_errno;
}

bool CopyPath(const std::string& path, char* out) {
  if (path.size() + 1 > PATH_MAX)
    return false;
  memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool InstallCrashHandler(const std::string& dump_dir,
                         const std::string& execution_id,
                         const std::string& dump_uuid) {
  if (g_installed)
    return false;
  if (!CopyPath(dump_dir + "/" + dump_uuid + ".dmp", g_uuid_path) ||
      !CopyPath(dump_dir + "/" + execution_id + ".dmp", g_final_path))
    return false;
  vesk::platform::PrepareMinidumpWriter();
  DebugFd();  // opened now: the handler may only make system calls
  // Our own stack for a crash on this thread; one that it has already stays.
  if (!vesk::platform::InstallAlternateStackForThread())
    return false;
  struct sigaction action = {};
  action.sa_sigaction = &OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&action.sa_mask);  // nothing else runs on top of the dump
  // Slot 0 (no signal) remembers our own action, to recognise it later.
  g_previous[0] = action;
  g_dumping.store(0);
  for (int signo : kSignals) {
    if (sigaction(signo, &action, &g_previous[signo]) != 0) {
      for (int undo : kSignals) {
        if (undo == signo)
          break;
        sigaction(undo, &g_previous[undo], nullptr);
      }
      return false;
    }
  }
  g_armed.store(true);
  g_installed = true;
  return true;
}

void UninstallCrashHandler() {
  if (!g_installed)
    return;
  g_armed.store(false);
  for (int signo : kSignals) {
    if (IsOurs(signo))
      sigaction(signo, &g_previous[signo], nullptr);
  }
  g_installed = false;
}

bool CrashHandlerInstalled() {
  return g_installed;
}

}  // namespace hvcr

// A host program of the crash-reporter library, for tests: runs the calls
// it is given, in order, and prints one line per call. It states its version
// (product version "2.5.0-test", build number 7).
//
//   hvcr_host <command> [args] [<command> [args]] ...
//
//   init <appId>                                   InitCrashReporter(appId, 4 nulls)
//   init5 <appId> <project> <dump path> <version> <guid>   ("-" is a null pointer)
//   initialize <appId>                             Initialize(appId)
//   crumb <text> | handled <text> | extra <json> | version <v> <build>
//   pause | resume | stop | update
//   onetime <project> <dump path> <note>
//   host-handler        installs the host's own SIGSEGV and SIGABRT handlers
//                       (before the library's), which print "host handler N"
//                       and exit with 40 + N
//   rmtree <dir>        removes a folder (so that a dump cannot be written)
//   sleep <ms>
//   crash-in <ms>       a thread of the host crashes after that long (while
//                       the commands after this one run)
//   workers             starts two threads that wait, each with a marker of
//                       its own on its stack ("HVCR-WORKER-<n>-MARKER")
//   crash | testcrash | abort | fpe | overflow | threads   (ends the process)

#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "crash_reporter/hvcr.h"

HVCR_HOST_VERSION("2.5.0-test", 2, 5, 7, 1);

namespace {

const char* Arg(const char* text) {
  return strcmp(text, "-") == 0 ? nullptr : text;
}

void Print(const char* name, bool result) {
  printf("%s %d\n", name, result ? 1 : 0);
  fflush(stdout);
}

void OnHostSignal(int signo) {
  char line[] = "host handler NN\n";
  line[13] = static_cast<char>('0' + signo / 10);
  line[14] = static_cast<char>('0' + signo % 10);
  (void)!write(1, line, sizeof(line) - 1);
  _exit(40 + signo);
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

std::atomic<int> g_ready{0};

void* CrashingThread(void*) {
  g_ready.fetch_add(1);
  while (g_ready.load() < 2) {
  }
  *static_cast<volatile int*>(nullptr) = 1;
  return nullptr;
}

void* CrashLater(void* ms) {
  usleep(static_cast<useconds_t>(reinterpret_cast<intptr_t>(ms)) * 1000);
  *static_cast<volatile int*>(nullptr) = 1;
  return nullptr;
}

std::atomic<int> g_workers{0};

void* WaitingWorker(void* number) {
  char marker[] = "HVCR-WORKER-n-MARKER";
  marker[12] = static_cast<char>('0' + reinterpret_cast<intptr_t>(number));
  volatile char* kept = marker;
  g_workers.fetch_add(1);
  for (;;)
    pause();
  return const_cast<char*>(kept);
}

}  // namespace

int main(int argc, char** argv) {
  rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (command == "init") {
      Print("init", InitCrashReporter(next(), nullptr, nullptr, nullptr, nullptr));
    } else if (command == "init5") {
      const char* app = next();
      const char* project = next();
      const char* path = next();
      const char* version = next();
      const char* guid = next();
      Print("init", InitCrashReporter(Arg(app), Arg(project), Arg(path), Arg(version), Arg(guid)));
    } else if (command == "initialize") {
      Print("init", Initialize(next()));
    } else if (command == "crumb") {
      LeaveBreadCrumbUserDefine(next());
    } else if (command == "handled") {
      HandledExceptionLog(next());
    } else if (command == "extra") {
      Print("extra", SetAppExtraData(next()));
    } else if (command == "version") {
      const char* version = next();
      Print("version", UpdateAppVersion(version, next()));
    } else if (command == "pause") {
      Print("pause", Pause());
    } else if (command == "resume") {
      Print("resume", Resume());
    } else if (command == "stop") {
      StopHVCrashReporter();
    } else if (command == "update") {
      UpdateServerProperty();
    } else if (command == "onetime") {
      const char* project = next();
      const char* path = next();
      Print("onetime", OnetimeSendCrashReport(Arg(project), Arg(path), next()));
    } else if (command == "host-handler") {
      struct sigaction action = {};
      action.sa_handler = &OnHostSignal;
      sigemptyset(&action.sa_mask);
      sigaction(SIGSEGV, &action, nullptr);
      sigaction(SIGABRT, &action, nullptr);
    } else if (command == "rmtree") {
      nftw(next(), &RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    } else if (command == "sleep") {
      usleep(static_cast<useconds_t>(atoi(next())) * 1000);
    } else if (command == "crash") {
      Crash();
      Print("crash", false);  // refused: not initialised
    } else if (command == "testcrash") {
      TestCrash();
    } else if (command == "abort") {
      abort();
    } else if (command == "fpe") {
      raise(SIGFPE);
    } else if (command == "overflow") {
      return Recurse(0);
    } else if (command == "crash-in") {
      pthread_t crasher;
      pthread_create(&crasher, nullptr, &CrashLater,
                     reinterpret_cast<void*>(static_cast<intptr_t>(atoi(next()))));
    } else if (command == "workers") {
      for (intptr_t n = 0; n < 2; ++n) {
        pthread_t worker;
        pthread_create(&worker, nullptr, &WaitingWorker, reinterpret_cast<void*>(n));
      }
      while (g_workers.load() < 2)
        usleep(1000);
    } else if (command == "threads") {
      pthread_t a, b;
      pthread_create(&a, nullptr, &CrashingThread, nullptr);
      pthread_create(&b, nullptr, &CrashingThread, nullptr);
      pthread_join(a, nullptr);
      pthread_join(b, nullptr);
    } else {
      fprintf(stderr, "unknown command %s\n", command.c_str());
      return 64;
    }
  }
  return 0;
}

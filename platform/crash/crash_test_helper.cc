// Helper process for the crash tests: installs the crash handlers with the
// dump path it is given, prints its thread id, puts a marker on its stack and
// then fails the way it is told to.
//
//   crash_test_helper segv|abort|fpe|ill|thread|overflow|three <dump path>
//
// "three" starts two threads that wait with markers of their own on their
// stacks ("VESK-OTHER-<n>-MARKER", each printing "other <n> <tid>"); then the
// main thread crashes as "segv" does.

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/crash/crash_handler.h"

namespace {

const char kMarker[] = "VESK-STACK-MARKER";

void AfterDump(int signo) {
  char line[] = "after_dump NN\n";
  size_t length = 11;
  if (signo >= 10)
    line[length++] = static_cast<char>('0' + signo / 10);
  line[length++] = static_cast<char>('0' + signo % 10);
  line[length++] = '\n';
  ssize_t ignored = write(2, line, length);
  (void)ignored;
}

void PrintThreadId() {
  printf("tid %ld\n", static_cast<long>(syscall(SYS_gettid)));
  fflush(stdout);
}

// The faults are the point here, so the undefined-behaviour checks must not
// catch them first.
__attribute__((noinline, no_sanitize("undefined"))) void Fail(const char* mode) {
  volatile int zero = 0;
  if (strcmp(mode, "segv") == 0 || strcmp(mode, "thread") == 0)
    *static_cast<volatile int*>(nullptr) = 1;
  if (strcmp(mode, "abort") == 0)
    abort();
  if (strcmp(mode, "fpe") == 0) {
    int value = 1;
    const int divisor = zero;
    asm volatile("cltd\n\tidivl %1" : "+a"(value) : "r"(divisor) : "edx");  // integer 1 / 0
    printf("%d\n", value);
  }
  if (strcmp(mode, "ill") == 0)
    __builtin_trap();
}

__attribute__((noinline)) void WithMarker(const char* mode) {
  volatile char marker[sizeof(kMarker)];
  for (size_t i = 0; i < sizeof(kMarker); ++i)
    marker[i] = kMarker[i];
  Fail(mode);
  printf("%c\n", marker[0]);
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + frame[0];
}

void* ThreadMain(void* mode) {
  vesk::platform::InstallAlternateStackForThread();
  PrintThreadId();
  WithMarker(static_cast<const char*>(mode));
  return nullptr;
}

std::atomic<int> g_waiting{0};

void* WaitingThread(void* number) {
  char marker[] = "VESK-OTHER-n-MARKER";
  marker[11] = static_cast<char>('0' + reinterpret_cast<intptr_t>(number));
  volatile char* kept = marker;
  printf("other %c %ld\n", marker[11], static_cast<long>(syscall(SYS_gettid)));
  fflush(stdout);
  g_waiting.fetch_add(1);
  for (;;)
    pause();
  return const_cast<char*>(kept);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return 64;
  rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (!vesk::platform::InstallCrashHandlers(argv[2], &AfterDump))
    return 65;
  const char* mode = argv[1];
  if (strcmp(mode, "thread") == 0) {
    pthread_t thread;
    pthread_create(&thread, nullptr, &ThreadMain, const_cast<char*>(mode));
    pthread_join(thread, nullptr);
    return 66;
  }
  if (strcmp(mode, "three") == 0) {
    pthread_t threads[2];
    for (intptr_t i = 0; i < 2; ++i)
      pthread_create(&threads[i], nullptr, &WaitingThread, reinterpret_cast<void*>(i));
    while (g_waiting.load() < 2)
      usleep(1000);
    mode = "segv";
  }
  PrintThreadId();
  if (strcmp(mode, "overflow") == 0)
    return Recurse(0);
  WithMarker(mode);
  return 67;
}

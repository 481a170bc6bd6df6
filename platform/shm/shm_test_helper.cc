// Helper process for the shared-memory tests: holds objects and mutexes on
// request so the test can see them from another process, crash with them, or
// race against it.
//
//   shm_test_helper hold <name> <size> <fill byte>   create, fill, wait for EOF
//   shm_test_helper lock <mutex name>                 create and own, wait for EOF
//   shm_test_helper stress <name> <referee> <loops>   create/close in a loop
//   shm_test_helper wake <name>                       open, then after 100 ms
//                                                     set word 0 to 1 and wake
//   shm_test_helper fill <name> <size>                create and write every byte
//   shm_test_helper folder                            print the object folder
//
// "hold" and "lock" print one line when ready ("failed" with the last error
// and the reason otherwise) and release on EOF of stdin.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/base/last_error.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_memory.h"
#include "platform/shm/shared_wait.h"

using vesk::platform::NamedMutex;
using vesk::platform::SharedMemory;
using vesk::platform::WaitResult;

namespace {

void WaitForEof() {
  char buffer[64];
  while (read(0, buffer, sizeof(buffer)) > 0) {
  }
}

int Hold(const char* name, uint32_t size, int fill) {
  bool existed = false;
  auto memory = SharedMemory::Create(name, size, &existed);
  if (!memory) {
    printf("failed %u %s\n", vesk::platform::GetLastError(), vesk::platform::SharedMemoryFailure());
    fflush(stdout);
    return 1;
  }
  memset(memory->data(), fill, memory->size());
  printf("ready %d\n", existed ? 1 : 0);
  fflush(stdout);
  WaitForEof();
  return 0;
}

int Lock(const char* name) {
  auto mutex = NamedMutex::Create(name, nullptr);
  if (!mutex || mutex->Wait(NamedMutex::kInfinite) == WaitResult::kFailed) {
    printf("failed\n");
    fflush(stdout);
    return 1;
  }
  printf("locked\n");
  fflush(stdout);
  WaitForEof();
  mutex->Release();
  return 0;
}

// Every pass: create or open `name` and join the live holders recorded in the
// referee object (held open by the test). All live holders must hold the
// same object: the first to join stamps it with a token, later ones must
// find that token in theirs. A second live object fails the check.
int Stress(const char* name, const char* referee_name, int loops) {
  auto referee = SharedMemory::Open(referee_name);
  if (!referee)
    return 2;
  struct Referee {
    std::atomic<uint32_t> lock;
    uint32_t live;
    uint64_t token;
  };
  auto* ref = reinterpret_cast<Referee*>(referee->data());
  auto with_referee = [&](auto body) {
    while (ref->lock.exchange(1, std::memory_order_acquire) != 0) {
    }
    const bool ok = body();
    ref->lock.store(0, std::memory_order_release);
    return ok;
  };
  for (int i = 0; i < loops; ++i) {
    auto memory = SharedMemory::Create(name, 4096, nullptr);
    if (!memory)
      return 3;
    auto* token = reinterpret_cast<uint64_t*>(memory->data());
    const bool joined = with_referee([&] {
      if (ref->live++ == 0) {
        if (*token == 0)
          *token = (uint64_t(getpid()) << 32) | uint32_t(i + 1);
        ref->token = *token;
        return true;
      }
      return *token == ref->token;
    });
    if (!joined) {
      fprintf(stderr, "two live objects at pass %d\n", i);
      return 4;
    }
    with_referee([&] {
      --ref->live;
      return true;
    });
    memory.reset();
  }
  return 0;
}

// Another process's writer: changes the first word, then wakes its waiters.
int Wake(const char* name) {
  auto memory = SharedMemory::Open(name);
  if (!memory || memory->size() < 4) {
    printf("failed\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  usleep(100000);
  auto* word = reinterpret_cast<uint32_t*>(memory->data());
  std::atomic_ref<uint32_t>(*word).store(1);
  vesk::platform::WakeWordWaiters(word);
  WaitForEof();
  return 0;
}

// Makes an object and writes all of it: "filled", or "failed" with the
// reason (never a signal, also when the file system is full).
int Fill(const char* name, uint32_t size) {
  auto memory = SharedMemory::Create(name, size, nullptr);
  if (!memory) {
    printf("failed %u %s\n", vesk::platform::GetLastError(), vesk::platform::SharedMemoryFailure());
    fflush(stdout);
    return 1;
  }
  memset(memory->data(), 1, memory->size());
  printf("filled\n");
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "hold") == 0)
    return Hold(argv[2], static_cast<uint32_t>(atoi(argv[3])), atoi(argv[4]));
  if (argc == 3 && strcmp(argv[1], "lock") == 0)
    return Lock(argv[2]);
  if (argc == 5 && strcmp(argv[1], "stress") == 0)
    return Stress(argv[2], argv[3], atoi(argv[4]));
  if (argc == 3 && strcmp(argv[1], "wake") == 0)
    return Wake(argv[2]);
  if (argc == 4 && strcmp(argv[1], "fill") == 0)
    return Fill(argv[2], static_cast<uint32_t>(atoi(argv[3])));
  if (argc == 2 && strcmp(argv[1], "folder") == 0) {
    printf("%s\n", vesk::platform::SharedMemoryFolder().c_str());
    return 0;
  }
  fprintf(stderr, "usage: shm_test_helper hold|lock|stress|wake|fill|folder ...\n");
  return 64;
}

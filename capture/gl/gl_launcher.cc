// Test launcher standing in for the game client and the module loader:
//   capture_gl_launcher <module.so> <entry text> <program> [args...]
// writes the registry entry for its own process (the entry text, with the
// process's creation time), puts the module into LD_PRELOAD and becomes the
// program, which keeps the process id and creation time of the entry.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/base/process_info.h"
#include "platform/shm/shared_memory.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <module.so> <entry text> <program> [args...]\n", argv[0]);
    return 2;
  }
  const uint32_t pid = vesk::platform::CurrentProcessId();
  uint64_t start = 0;
  if (!vesk::platform::GetProcessCreationTime(pid, &start))
    return 3;
  {
    auto registry = vesk::platform::SharedMemory::Open("HVWQPIMM_DATA");
    if (!registry || registry->size() < 4096) {
      fprintf(stderr, "no game registry\n");
      return 4;
    }
    uint8_t* entry = registry->data();  // slot 0
    const uint32_t words[3] = {0, static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32)};
    memcpy(entry + 4, words + 1, 8);
    memset(entry + 24, 0, 104);
    strncpy(reinterpret_cast<char*>(entry + 24), argv[2], 103);
    __atomic_store_n(reinterpret_cast<uint32_t*>(entry), pid, __ATOMIC_RELEASE);
  }
  setenv("LD_PRELOAD", argv[1], 1);
  execvp(argv[3], argv + 3);
  perror("exec");
  return 5;
}

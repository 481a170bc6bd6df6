#pragma once

// Waiting for another process to change a 32-bit word of a mapping both
// share: a futex on the shared mapping. The writer changes the word first
// and wakes the waiters after, so a waiter that looks at the word before it
// sleeps never misses a change.

#include <cstdint>

namespace vesk::platform {

enum class WordWait {
  kChanged,   // the word no longer held the value when the wait began
  kWoken,     // a writer woke us (or the wait was interrupted)
  kTimedOut,  // nothing within the time
};

// Sleeps at most `timeout_ms` while `*word` holds `seen`. `word` is 4-byte
// aligned and lies in a shared mapping (another process's wake reaches it).
WordWait WaitWhileWordIs(const uint32_t* word, uint32_t seen, int timeout_ms);

// Wakes every waiter on `word`, in any process.
void WakeWordWaiters(const uint32_t* word);

}  // namespace vesk::platform

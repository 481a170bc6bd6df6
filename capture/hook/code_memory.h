#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Memory for trampolines near the code they serve, and writes into code that
// other threads may be running. Not thread-safe: the hook layer calls these
// under its one lock.

namespace vesk::hook {

// One line of /proc/self/maps.
struct Mapping {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  int prot = 0;  // PROT_* bits
  bool stack = false;
  bool heap = false;
};

// The mappings of the process, sorted; empty when /proc cannot be read.
std::vector<Mapping> ReadMappings();

// How many bytes from address can be read within readable mappings, and
// whether address is executable. False when address lies in no mapping.
bool CodeExtent(const std::vector<Mapping>& maps,
                uintptr_t address,
                size_t* readable,
                bool* executable);

// A slot holds one hook's relay and trampoline. The relay (entry at the slot's
// start) jumps through the 64-bit word at slot + kRelayTargetOffset, which is
// 8-aligned so it can be switched with one store.
constexpr size_t kSlotSize = 256;
constexpr size_t kRelayTargetOffset = 16;
constexpr size_t kTrampolineOffset = 32;

// Finds a free slot whose every byte is within 32-bit reach of every anchor,
// mapping a new region (at a gap of maps near the anchors) when no existing
// one has room. With no anchors any free slot will do. 0 when none can be had.
uintptr_t AllocateSlot(const std::vector<uintptr_t>& anchors, const std::vector<Mapping>& maps);

// Gives back a slot no thread has ever run.
void FreeSlot(uintptr_t slot);

// Copies bytes into a slot region (made writable for the copy only).
bool WriteSlot(uintptr_t address, const void* bytes, size_t size);

// Switches a relay's jump target with one 8-byte store.
bool SetRelayTarget(uintptr_t slot, uintptr_t target);

// Replaces size (<= 16) bytes of code at address that other threads may be
// running, if they still equal expected. Returns 0, 9 when the code no longer
// equals expected, or 5 (access denied) when the pages cannot be made writable.
//
// When the bytes lie in one aligned 8-byte word they change with one locked
// 8-byte compare-exchange, in one aligned 16-byte block with one cmpxchg16b:
// a thread fetching them sees either the old or the new bytes, never a mix.
// Otherwise the first two bytes first become a jump to themselves (one atomic
// store), the rest is written, the processors are serialized, and the first
// two bytes are written last: a thread arriving meanwhile waits on the spin
// jump. That is safe for threads entering at the first byte; a thread stopped
// between two instructions inside the window (possible only when the first
// instruction is shorter than the window) can resume in changed code, in every
// tier, since threads are not suspended.
long WriteCode(uintptr_t address,
               const uint8_t* expected,
               const uint8_t* bytes,
               size_t size,
               const std::vector<Mapping>& maps);

// Makes every thread of the process pass a serializing instruction before it
// runs more code (membarrier); a no-op where the kernel lacks it.
void SerializeAllCores();

// Test support: when set, AllocateSlot finds no slot near any anchor, as in a
// process whose address space is full around the target.
void SetNoNearSlotsForTest(bool on);
bool NoNearSlotsForTest();

}  // namespace vesk::hook

#pragma once

// Access to memory another process shares with us and may take away: a
// process that holds an object can make it smaller, and touching a page past
// its new end raises SIGBUS. These copies and word accesses catch that and
// answer false instead; the mapping is then no longer usable. Thread-safe.
// The first call installs a SIGBUS handler that hands every other SIGBUS to
// the handler that was there before.
//
// Code that cannot go through these (a process-shared mutex the C library
// works on, a converter reading a whole frame) runs over a protected range
// instead: a SIGBUS inside it replaces the whole range with private zero
// pages, so the access completes (on zeros) instead of killing the process,
// and the range is marked lost for its owner to see.

#include <cstddef>
#include <cstdint>

namespace vesk::platform {

bool SharedRead(void* to, const void* shared, size_t length);
bool SharedWrite(void* shared, const void* from, size_t length);
// Aligned 32-bit words: an acquire load and a release store.
bool SharedLoad32(const void* shared, uint32_t* value);
bool SharedStore32(void* shared, uint32_t value);
// Compare-and-swap of an aligned 32-bit word; *done says whether it swapped.
bool SharedCompareExchange32(void* shared, uint32_t expected, uint32_t desired, bool* done);

// Protects the mapping [start, start + length) (page-aligned, as mmap gives
// it). Returns a handle for the calls below, or -1 when too many ranges are
// protected already (the range then stays as it was).
int ProtectSharedRange(void* start, size_t length);
// True once a SIGBUS replaced the range's pages.
bool SharedRangeLost(int handle);
// Ends the protection (before the range is unmapped).
void UnprotectSharedRange(int handle);

}  // namespace vesk::platform

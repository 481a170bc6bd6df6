#include "capture/hook/code_memory.h"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/hook/hook.h"
#include "platform/base/scoped_fd.h"

namespace vesk::hook {
namespace {

constexpr size_t kRegionSize = 64 * 1024;
constexpr size_t kSlotsPerRegion = kRegionSize / kSlotSize;
constexpr uintptr_t kLowestRegion = 0x100000;            // leave the first MB alone
constexpr uintptr_t kHighestRegionEnd = 0x7FFFFFFF0000;  // below the top of user space
constexpr uintptr_t kStackReserve = 64 * 1024 * 1024;    // room for the main stack to grow
constexpr uintptr_t kHeapReserve = 64 * 1024 * 1024;     // room for brk to grow
// Every byte of a slot must reach every anchor with a rel32 and some slack.
constexpr int64_t kReach = 0x7FFFFFFF - 4096;

struct Region {
  uintptr_t base;
  bool unanchored;  // mapped for a request without anchors
  bool used[kSlotsPerRegion];
};

// Never destroyed: trampolines outlive every static destructor, and hooks can
// be removed from a library's own teardown.
std::vector<Region>& Regions() {
  static auto* regions = new std::vector<Region>();
  return *regions;
}

bool g_no_near_slots_for_test = false;

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool Reaches(uintptr_t slot, const std::vector<uintptr_t>& anchors) {
  for (uintptr_t a : anchors) {
    int64_t low = static_cast<int64_t>(slot - a);
    int64_t high = static_cast<int64_t>(slot + kSlotSize - a);
    if (low < -kReach || low > kReach || high < -kReach || high > kReach)
      return false;
  }
  return true;
}

uintptr_t TakeSlot(Region* region, const std::vector<uintptr_t>& anchors) {
  for (size_t i = 0; i < kSlotsPerRegion; ++i) {
    uintptr_t slot = region->base + i * kSlotSize;
    if (!region->used[i] && Reaches(slot, anchors)) {
      region->used[i] = true;
      return slot;
    }
  }
  return 0;
}

Region* AddRegion(uintptr_t base, bool unanchored) {
  // Unused bytes trap (int3) should anything ever jump into them.
  std::memset(reinterpret_cast<void*>(base), 0xCC, kRegionSize);
  if (mprotect(reinterpret_cast<void*>(base), kRegionSize, PROT_READ | PROT_EXEC) != 0) {
    munmap(reinterpret_cast<void*>(base), kRegionSize);
    return nullptr;
  }
  Region region{};
  region.base = base;
  region.unanchored = unanchored;
  Regions().push_back(region);
  return &Regions().back();
}

// Maps a region at exactly base, or fails (never replaces a mapping).
bool MapAt(uintptr_t base) {
  void* p = mmap(reinterpret_cast<void*>(base), kRegionSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED)
    return false;
  if (reinterpret_cast<uintptr_t>(p) != base) {  // a kernel that took it as a hint
    munmap(p, kRegionSize);
    return false;
  }
  return true;
}

uintptr_t AlignDown(uintptr_t v, uintptr_t a) {
  return v & ~(a - 1);
}
uintptr_t AlignUp(uintptr_t v, uintptr_t a) {
  return (v + a - 1) & ~(a - 1);
}

// Region starts, nearest to prefer first, inside [lo, hi] and the gaps of maps.
std::vector<uintptr_t> Candidates(const std::vector<Mapping>& maps,
                                  uintptr_t lo,
                                  uintptr_t hi,
                                  uintptr_t prefer) {
  std::vector<uintptr_t> out;
  auto consider = [&](uintptr_t gap_begin, uintptr_t gap_end) {
    uintptr_t b = std::max({gap_begin, lo, kLowestRegion});
    uintptr_t e = std::min({gap_end, hi + kRegionSize, kHighestRegionEnd});
    b = AlignUp(b, kRegionSize);
    if (e < kRegionSize || b > e - kRegionSize)
      return;
    uintptr_t last = AlignDown(e - kRegionSize, kRegionSize);
    uintptr_t pick = std::clamp(AlignDown(prefer, kRegionSize), b, last);
    out.push_back(pick);
  };
  if (maps.empty()) {
    // Without /proc: probe steps away from the preferred address.
    for (int64_t k = 1; k <= 15; ++k) {
      for (int64_t sign : {-1, 1}) {
        uintptr_t c =
            AlignDown(prefer + static_cast<uintptr_t>(sign * k * (128LL << 20)), kRegionSize);
        if (c >= lo && c <= hi && c >= kLowestRegion && c + kRegionSize <= kHighestRegionEnd)
          out.push_back(c);
      }
    }
    return out;
  }
  uintptr_t previous_end = 0;
  for (const Mapping& m : maps) {
    uintptr_t begin = m.begin;
    if (m.stack)
      begin = begin > kStackReserve ? begin - kStackReserve : 0;
    if (begin > previous_end)
      consider(previous_end, begin);
    uintptr_t end = m.heap ? m.end + kHeapReserve : m.end;
    previous_end = std::max(previous_end, end);
  }
  consider(previous_end, kHighestRegionEnd);
  auto distance = [prefer](uintptr_t c) { return c > prefer ? c - prefer : prefer - c; };
  std::sort(out.begin(), out.end(),
            [&](uintptr_t a, uintptr_t b) { return distance(a) < distance(b); });
  return out;
}

bool ProtectRange(uintptr_t begin, uintptr_t end, int prot) {
  uintptr_t page = PageSize();
  uintptr_t b = AlignDown(begin, page);
  uintptr_t e = AlignUp(end, page);
  return mprotect(reinterpret_cast<void*>(b), e - b, prot) == 0;
}

int ProtectionAt(const std::vector<Mapping>& maps, uintptr_t address) {
  for (const Mapping& m : maps) {
    if (address >= m.begin && address < m.end)
      return m.prot;
  }
  return PROT_READ | PROT_EXEC;
}

// Replaces bytes [shift, shift + size) of the aligned word at word if they
// equal expected; other bytes of the word may change meanwhile.
bool CompareExchange8(uintptr_t word,
                      size_t shift,
                      const uint8_t* expected,
                      const uint8_t* bytes,
                      size_t size) {
  auto* p = reinterpret_cast<uint64_t*>(word);
  uint64_t old = __atomic_load_n(p, __ATOMIC_ACQUIRE);
  for (;;) {
    uint8_t buffer[8];
    std::memcpy(buffer, &old, 8);
    if (std::memcmp(buffer + shift, expected, size) != 0)
      return false;
    std::memcpy(buffer + shift, bytes, size);
    uint64_t desired;
    std::memcpy(&desired, buffer, 8);
    if (__atomic_compare_exchange_n(p, &old, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE))
      return true;
  }
}

bool CmpXchg16(uintptr_t block, uint64_t expected[2], const uint64_t desired[2]) {
  bool ok;
  asm volatile("lock cmpxchg16b %1"
               : "=@ccz"(ok), "+m"(*reinterpret_cast<volatile unsigned __int128*>(block)),
                 "+a"(expected[0]), "+d"(expected[1])
               : "b"(desired[0]), "c"(desired[1])
               : "memory");
  return ok;
}

bool CompareExchange16(uintptr_t block,
                       size_t shift,
                       const uint8_t* expected,
                       const uint8_t* bytes,
                       size_t size) {
  uint64_t old[2];
  old[0] = __atomic_load_n(reinterpret_cast<uint64_t*>(block), __ATOMIC_ACQUIRE);
  old[1] = __atomic_load_n(reinterpret_cast<uint64_t*>(block + 8), __ATOMIC_ACQUIRE);
  for (;;) {
    uint8_t buffer[16];
    std::memcpy(buffer, old, 16);
    if (std::memcmp(buffer + shift, expected, size) != 0)
      return false;
    std::memcpy(buffer + shift, bytes, size);
    uint64_t desired[2];
    std::memcpy(desired, buffer, 16);
    if (CmpXchg16(block, old, desired))
      return true;  // else old holds the current bytes
  }
}

// The widest single store that covers [address, address + size), if any.
bool AtomicReplace(uintptr_t address,
                   const uint8_t* expected,
                   const uint8_t* bytes,
                   size_t size,
                   bool* done) {
  *done = true;
  if ((address & 7) + size <= 8)
    return CompareExchange8(address & ~uintptr_t{7}, address & 7, expected, bytes, size);
  if ((address & 15) + size <= 16)
    return CompareExchange16(address & ~uintptr_t{15}, address & 15, expected, bytes, size);
  *done = false;
  return false;
}

// Two bytes at address, atomically where one store can cover them.
bool Replace2(uintptr_t address, const uint8_t* expected, const uint8_t* bytes) {
  bool done;
  bool ok = AtomicReplace(address, expected, bytes, 2, &done);
  if (done)
    return ok;
  // Only at the last byte of a 16-byte block: a plain 16-bit store, atomic
  // unless it also straddles a cache line.
  if (std::memcmp(reinterpret_cast<void*>(address), expected, 2) != 0)
    return false;
  uint16_t value;
  std::memcpy(&value, bytes, 2);
  asm volatile("movw %1, %0"
               : "=m"(*reinterpret_cast<volatile uint16_t*>(address))
               : "r"(value)
               : "memory");
  return true;
}

bool StoreCode(uintptr_t address, const uint8_t* expected, const uint8_t* bytes, size_t size) {
  bool done;
  bool ok = AtomicReplace(address, expected, bytes, size, &done);
  if (done)
    return ok;

  if (std::memcmp(reinterpret_cast<void*>(address), expected, size) != 0)
    return false;
  static constexpr uint8_t kSpin[2] = {0xEB, 0xFE};  // jmp to itself
  if (!Replace2(address, expected, kSpin))
    return false;
  SerializeAllCores();
  auto* p = reinterpret_cast<volatile uint8_t*>(address);
  for (size_t i = 2; i < size; ++i)
    p[i] = bytes[i];
  SerializeAllCores();
  Replace2(address, kSpin, bytes);
  return true;
}

}  // namespace

std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> maps;
  const platform::ScopedFd fd(open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd.is_valid())
    return maps;
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
  }

  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos)
      eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    char* rest = nullptr;
    Mapping m;
    m.begin = std::strtoull(line.c_str(), &rest, 16);
    if (!rest || *rest != '-')
      continue;
    m.end = std::strtoull(rest + 1, &rest, 16);
    if (!rest || *rest != ' ' || std::strlen(rest) < 5 || m.end <= m.begin)
      continue;
    if (rest[1] == 'r')
      m.prot |= PROT_READ;
    if (rest[2] == 'w')
      m.prot |= PROT_WRITE;
    if (rest[3] == 'x')
      m.prot |= PROT_EXEC;
    m.stack = line.find("[stack]") != std::string::npos;
    m.heap = line.find("[heap]") != std::string::npos;
    maps.push_back(m);
  }
  std::sort(maps.begin(), maps.end(),
            [](const Mapping& a, const Mapping& b) { return a.begin < b.begin; });
  return maps;
}

bool CodeExtent(const std::vector<Mapping>& maps,
                uintptr_t address,
                size_t* readable,
                bool* executable) {
  for (size_t i = 0; i < maps.size(); ++i) {
    if (address < maps[i].begin || address >= maps[i].end)
      continue;
    *executable = (maps[i].prot & PROT_EXEC) != 0;
    uintptr_t end = maps[i].end;
    if (!(maps[i].prot & PROT_READ)) {
      *readable = 0;
      return true;
    }
    for (size_t j = i + 1; j < maps.size() && end - address < 64; ++j) {
      if (maps[j].begin != end || !(maps[j].prot & PROT_READ))
        break;
      end = maps[j].end;
    }
    *readable = std::min<size_t>(end - address, 64);
    return true;
  }
  return false;
}

uintptr_t AllocateSlot(const std::vector<uintptr_t>& anchors, const std::vector<Mapping>& maps) {
  if (!anchors.empty() && g_no_near_slots_for_test)
    return 0;
  for (Region& region : Regions()) {
    if (g_no_near_slots_for_test && !region.unanchored)
      continue;
    if (uintptr_t slot = TakeSlot(&region, anchors))
      return slot;
  }

  if (anchors.empty()) {
    void* p =
        mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return 0;
    Region* region = AddRegion(reinterpret_cast<uintptr_t>(p), true);
    return region ? TakeSlot(region, anchors) : 0;
  }

  // A region [b, b + size) within reach of every anchor.
  uintptr_t lo = 0, hi = UINTPTR_MAX;
  for (uintptr_t a : anchors) {
    uintptr_t a_lo = a > static_cast<uintptr_t>(kReach) ? a - kReach : 0;
    uintptr_t a_hi = a + kReach - kRegionSize;
    lo = std::max(lo, a_lo);
    hi = std::min(hi, a_hi);
  }
  if (lo > hi)
    return 0;
  int tries = 0;
  for (uintptr_t base : Candidates(maps, lo, hi, anchors.front())) {
    if (++tries > 32)
      break;
    if (!MapAt(base))
      continue;
    Region* region = AddRegion(base, false);
    if (!region)
      continue;
    if (uintptr_t slot = TakeSlot(region, anchors))
      return slot;
  }
  return 0;
}

void FreeSlot(uintptr_t slot) {
  for (Region& region : Regions()) {
    if (slot >= region.base && slot < region.base + kRegionSize) {
      region.used[(slot - region.base) / kSlotSize] = false;
      return;
    }
  }
}

bool WriteSlot(uintptr_t address, const void* bytes, size_t size) {
  if (!ProtectRange(address, address + size, PROT_READ | PROT_WRITE | PROT_EXEC))
    return false;
  std::memcpy(reinterpret_cast<void*>(address), bytes, size);
  ProtectRange(address, address + size, PROT_READ | PROT_EXEC);
  return true;
}

bool SetRelayTarget(uintptr_t slot, uintptr_t target) {
  uintptr_t word = slot + kRelayTargetOffset;
  if (!ProtectRange(word, word + 8, PROT_READ | PROT_WRITE | PROT_EXEC))
    return false;
  __atomic_store_n(reinterpret_cast<uint64_t*>(word), target, __ATOMIC_SEQ_CST);
  ProtectRange(word, word + 8, PROT_READ | PROT_EXEC);
  return true;
}

long WriteCode(uintptr_t address,
               const uint8_t* expected,
               const uint8_t* bytes,
               size_t size,
               const std::vector<Mapping>& maps) {
  uintptr_t page = PageSize();
  uintptr_t first = AlignDown(address, page);
  uintptr_t last = AlignDown(address + size - 1, page);
  int prot[2] = {ProtectionAt(maps, first), ProtectionAt(maps, last)};
  int pages = last == first ? 1 : 2;
  for (int i = 0; i < pages; ++i) {
    uintptr_t p = i == 0 ? first : last;
    if (!(prot[i] & PROT_WRITE) &&
        mprotect(reinterpret_cast<void*>(p), page, prot[i] | PROT_READ | PROT_WRITE) != 0) {
      if (i == 1)
        mprotect(reinterpret_cast<void*>(first), page, prot[0]);
      return kHookErrorAccessDenied;
    }
  }
  bool ok = StoreCode(address, expected, bytes, size);
  for (int i = 0; i < pages; ++i) {
    if (!(prot[i] & PROT_WRITE))
      mprotect(reinterpret_cast<void*>(i == 0 ? first : last), page, prot[i]);
  }
  SerializeAllCores();
  return ok ? 0 : kHookErrorInvalidBlock;
}

void SerializeAllCores() {
  static int state = 0;  // 0 unknown, 1 available, -1 not available
  if (state == 0) {
    long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    state = -1;
    if (commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE) &&
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0) == 0)
      state = 1;
  }
  if (state == 1)
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0);
}

void SetNoNearSlotsForTest(bool on) {
  g_no_near_slots_for_test = on;
}
bool NoNearSlotsForTest() {
  return g_no_near_slots_for_test;
}

}  // namespace vesk::hook

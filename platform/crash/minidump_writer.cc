#include "platform/crash/minidump_writer.h"

#include <cpuid.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/crash/minidump_format.h"

// The stack's end that the dynamic loader recorded at start-up.
extern "C" void* __libc_stack_end;

// Everything here runs inside a signal handler of a crashed process: no
// allocation, no locks, no stdio. Data goes through static buffers, memory of
// the process is copied by write() (which fails with EFAULT instead of
// faulting), and /proc/self/maps is parsed from a fixed buffer. Descriptors
// are closed by hand, not by owner types: in a crashed process nothing runs
// but system calls and this file's own code, whose every path is in view.

namespace vesk::platform {

namespace {

namespace md = minidump;

constexpr uint64_t kRedZone = 128;
constexpr uint64_t kMaxStackBytes = 64 * 1024;
constexpr uint64_t kMaxGuardGap = 2 * 1024 * 1024;
constexpr int kMaxModules = 1024;
constexpr size_t kNamePoolSize = 256 * 1024;
constexpr size_t kMaxPathLength = 4096;

constexpr size_t kMaxBuildId = 32;
constexpr uint32_t kCvSignatureElf = 0x4270454C;  // "LEpB": an ELF build id follows

struct ModuleEntry {
  uint64_t base;
  uint64_t end;
  uint32_t name_offset;  // into g_names
  uint32_t name_length;  // bytes of UTF-8
  uint8_t build_id[kMaxBuildId];
  uint32_t build_id_length;
};

// One dump at a time (the crash handler makes sure of that).
ModuleEntry g_modules[kMaxModules];
int g_module_count = 0;
char g_names[kNamePoolSize];
size_t g_names_used = 0;
char g_read_buffer[8192];
char g_line[kMaxPathLength + 256];
uint8_t g_out[16384];
size_t g_out_used = 0;

// The threads of a dump: the crashing one first, then those that
// SuspendOtherThreads stopped.
constexpr int kMaxThreads = 256;
struct DumpThread {
  uint32_t tid;
  const md::ContextAmd64* context;  // null: its registers are unknown
  uint64_t stack_lo, stack_hi;      // the readable mapping that holds the stack pointer,
  uint64_t above_lo, above_hi;      // else the nearest readable one above it (a stack
                                    // overflow leaves the pointer in the guard gap)
  uint64_t stack_start, stack_size;
  uint32_t context_rva, stack_rva;
};
DumpThread g_dump_threads[kMaxThreads + 1];
int g_dump_thread_count = 0;

// --- output --------------------------------------------------------------

struct Output {
  int fd;
  uint32_t position;  // bytes produced so far (the next RVA)
  bool failed;
};

// write() itself, without any wrapper a sanitizer may put around it (which
// would inspect the process memory being copied).
ssize_t RawWrite(int fd, const void* data, size_t size) {
  return syscall(SYS_write, fd, data, size);
}

bool WriteAll(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = RawWrite(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Flush(Output* out) {
  if (g_out_used > 0 && !WriteAll(out->fd, g_out, g_out_used))
    out->failed = true;
  g_out_used = 0;
}

void Put(Output* out, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out->position += static_cast<uint32_t>(size);
  while (size > 0) {
    if (g_out_used == sizeof(g_out))
      Flush(out);
    size_t chunk = sizeof(g_out) - g_out_used;
    if (chunk > size)
      chunk = size;
    memcpy(g_out + g_out_used, p, chunk);
    g_out_used += chunk;
    p += chunk;
    size -= chunk;
  }
}

void PutZeros(Output* out, size_t size) {
  static const uint8_t zeros[256] = {};
  while (size > 0) {
    const size_t chunk = size < sizeof(zeros) ? size : sizeof(zeros);
    Put(out, zeros, chunk);
    size -= chunk;
  }
}

void PadTo4(Output* out) {
  PutZeros(out, (4 - (out->position & 3)) & 3);
}

// Copies process memory to the file; what cannot be read becomes zeros, so
// the file keeps the size its directory promised.
void PutProcessMemory(Output* out, uint64_t start, size_t size) {
  Flush(out);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(start);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = RawWrite(out->fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EFAULT) {
      // Unreadable page: zeros up to the next page.
      const size_t page_left = 4096 - ((start + done) & 4095);
      const size_t zeros = page_left < size - done ? page_left : size - done;
      static const uint8_t page_of_zeros[4096] = {};
      if (!WriteAll(out->fd, page_of_zeros, zeros)) {
        out->failed = true;
        return;
      }
      done += zeros;
    } else {
      out->failed = true;
      return;
    }
  }
  out->position += static_cast<uint32_t>(size);
}

// A minidump string: byte length, UTF-16 text, a NUL; from UTF-8 bytes
// (invalid bytes become U+FFFD). A decoder of its own rather than
// platform/base/strconv's conversions: it runs in the crash handler, where
// nothing may allocate, and writes straight into the dump's buffer.
uint32_t Utf16Units(const char* text, size_t length, char16_t* out) {
  uint32_t units = 0;
  size_t i = 0;
  while (i < length) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t used = 1;
    if (lead < 0x80) {
      cp = lead;
    } else {
      const int extra = (lead & 0xE0) == 0xC0   ? 1
                        : (lead & 0xF0) == 0xE0 ? 2
                        : (lead & 0xF8) == 0xF0 ? 3
                                                : 0;
      if (extra > 0 && i + static_cast<size_t>(extra) < length) {
        uint32_t value = lead & (0x3Fu >> extra);
        bool ok = true;
        for (int k = 1; ok && k <= extra; ++k) {
          const uint8_t c = static_cast<uint8_t>(text[i + k]);
          ok = (c & 0xC0) == 0x80;
          value = (value << 6) | (c & 0x3F);
        }
        if (ok && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
          cp = value;
          used = static_cast<size_t>(extra) + 1;
        }
      }
    }
    if (cp >= 0x10000) {
      if (out) {
        out[units] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out[units + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      units += 2;
    } else {
      if (out)
        out[units] = static_cast<char16_t>(cp);
      units += 1;
    }
    i += used;
  }
  return units;
}

uint32_t StringSize(const char* text, size_t length) {
  const uint32_t size = 4 + 2 * Utf16Units(text, length, nullptr) + 2;
  return (size + 3) & ~3u;
}

void PutString(Output* out, const char* text, size_t length) {
  const uint32_t bytes = 2 * Utf16Units(text, length, nullptr);
  Put(out, &bytes, 4);
  char16_t chunk[256];
  // Convert piece by piece at character boundaries (a path has no NULs).
  size_t i = 0;
  while (i < length) {
    size_t piece = length - i < 120 ? length - i : 120;
    while (i + piece < length && (static_cast<uint8_t>(text[i + piece]) & 0xC0) == 0x80 &&
           piece > 1)
      --piece;
    const uint32_t units = Utf16Units(text + i, piece, chunk);
    Put(out, chunk, units * 2);
    i += piece;
  }
  const char16_t nul = 0;
  Put(out, &nul, 2);
  PadTo4(out);
}

// --- system information --------------------------------------------------

struct SystemFacts {
  bool ready;
  uint32_t major, minor, build;
  uint8_t cpu_count;
  uint16_t level, revision;
  uint32_t vendor[3];
  uint32_t version_information, feature_information, amd_features;
  char description[4 * 65 + 4];
  size_t description_length;
  // Where the kernel put the program's arguments, environment and auxiliary
  // vector, at the top of the first thread's stack: no dump holds them.
  uint64_t arguments_start;
  int capture_signal;  // of SuspendOtherThreads
};
SystemFacts g_facts;

uint32_t ReadNumber(const char** p) {
  uint32_t value = 0;
  while (**p >= '0' && **p <= '9') {
    value = value * 10 + static_cast<uint32_t>(**p - '0');
    ++*p;
  }
  if (**p == '.')
    ++*p;
  return value;
}

void Append(char* out, size_t* used, size_t capacity, const char* text) {
  while (*text && *used + 1 < capacity)
    out[(*used)++] = *text++;
}

// The lowest of the start of the stack (the program's first frame sits
// below it; argc, the argument and environment vectors and the auxiliary
// vector above), the arguments and the environment, as /proc/self/stat gives
// them (fields 28, 48 and 50); else the stack's end that the dynamic loader
// recorded.
uint64_t FindArgumentsStart() {
  uint64_t lowest = reinterpret_cast<uint64_t>(__libc_stack_end);
  char text[2048];
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return lowest;
  ssize_t used = 0;
  for (;;) {
    const ssize_t n = read(fd, text + used, sizeof(text) - 1 - static_cast<size_t>(used));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    used += n;
  }
  close(fd);
  text[used] = '\0';
  // The command name (field 2) may hold anything: fields count from after
  // its closing parenthesis, which comes before field 3.
  const char* p = nullptr;
  for (const char* c = text; *c; ++c) {
    if (*c == ')')
      p = c + 1;
  }
  if (!p)
    return lowest;
  for (int field = 3; *p && field <= 50; ++field) {
    while (*p == ' ')
      ++p;
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9')
      value = value * 10 + static_cast<uint64_t>(*p++ - '0');
    while (*p && *p != ' ')
      ++p;
    if ((field == 28 || field == 48 || field == 50) && value != 0 &&
        (lowest == 0 || value < lowest))
      lowest = value;
  }
  return lowest;
}

// Only system calls and plain code: safe inside the handler as well.
void GatherSystemFacts() {
  SystemFacts& f = g_facts;
  utsname uts;
  if (uname(&uts) == 0) {
    const char* p = uts.release;
    f.major = ReadNumber(&p);
    f.minor = ReadNumber(&p);
    f.build = ReadNumber(&p);
    f.description_length = 0;
    const size_t capacity = sizeof(f.description);
    Append(f.description, &f.description_length, capacity, uts.sysname);
    Append(f.description, &f.description_length, capacity, " ");
    Append(f.description, &f.description_length, capacity, uts.release);
    Append(f.description, &f.description_length, capacity, " ");
    Append(f.description, &f.description_length, capacity, uts.version);
    Append(f.description, &f.description_length, capacity, " ");
    Append(f.description, &f.description_length, capacity, uts.machine);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const long rc = syscall(SYS_sched_getaffinity, 0, sizeof(set), &set);
  const int count = rc > 0 ? CPU_COUNT(&set) : 1;
  f.cpu_count = static_cast<uint8_t>(count > 255 ? 255 : count);
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    f.vendor[0] = b;
    f.vendor[1] = d;
    f.vendor[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    f.version_information = a;
    f.feature_information = d;
    const uint32_t family = (a >> 8) & 0xF;
    const uint32_t model = (a >> 4) & 0xF;
    const uint32_t stepping = a & 0xF;
    const uint32_t full_family = family == 0xF ? family + ((a >> 20) & 0xFF) : family;
    const uint32_t full_model =
        (family == 0x6 || family == 0xF) ? model | (((a >> 16) & 0xF) << 4) : model;
    f.level = static_cast<uint16_t>(full_family);
    f.revision = static_cast<uint16_t>((full_model << 8) | stepping);
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d))
    f.amd_features = d;
  f.arguments_start = FindArgumentsStart();
  // A signal programs seldom use; it is ours only while a dump is written.
  f.capture_signal = SIGRTMAX - 3;
  f.ready = true;
}

// --- /proc/self/maps -----------------------------------------------------

bool ParseHex(const char** p, uint64_t* value) {
  uint64_t v = 0;
  int digits = 0;
  for (;; ++*p, ++digits) {
    const char c = **p;
    int nibble;
    if (c >= '0' && c <= '9')
      nibble = c - '0';
    else if (c >= 'a' && c <= 'f')
      nibble = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      nibble = c - 'A' + 10;
    else
      break;
    v = (v << 4) | static_cast<uint64_t>(nibble);
  }
  *value = v;
  return digits > 0;
}

void SkipField(const char** p) {
  while (**p && **p != ' ')
    ++*p;
  while (**p == ' ')
    ++*p;
}

// One line: "start-end perms offset dev inode   path".
void TakeMapsLine(const char* line) {
  const char* p = line;
  uint64_t start, end, offset;
  if (!ParseHex(&p, &start) || *p++ != '-' || !ParseHex(&p, &end) || *p++ != ' ')
    return;
  const bool readable = p[0] == 'r';
  SkipField(&p);  // perms
  if (!ParseHex(&p, &offset))
    return;
  while (*p == ' ')
    ++p;
  SkipField(&p);  // dev
  SkipField(&p);  // inode
  for (int i = 0; readable && i < g_dump_thread_count; ++i) {
    DumpThread& thread = g_dump_threads[i];
    if (!thread.context)
      continue;
    const uint64_t stack_pointer = thread.context->rsp;
    if (stack_pointer >= start && stack_pointer < end) {
      thread.stack_lo = start;
      thread.stack_hi = end;
    } else if (start > stack_pointer && (thread.above_lo == 0 || start < thread.above_lo)) {
      thread.above_lo = start;
      thread.above_hi = end;
    }
  }
  if (*p != '/')
    return;  // anonymous memory, [stack], [vdso], ...
  size_t length = 0;
  while (p[length])
    ++length;
  if (g_module_count > 0) {
    ModuleEntry& last = g_modules[g_module_count - 1];
    if (start >= last.end && length == last.name_length &&
        memcmp(g_names + last.name_offset, p, length) == 0) {
      last.end = end;  // a further segment of the same file
      return;
    }
  }
  if (offset != 0 || g_module_count == kMaxModules || g_names_used + length > kNamePoolSize)
    return;
  ModuleEntry& module = g_modules[g_module_count++];
  module.base = start;
  module.end = end;
  module.name_offset = static_cast<uint32_t>(g_names_used);
  module.name_length = static_cast<uint32_t>(length);
  memcpy(g_names + g_names_used, p, length);
  g_names_used += length;
}

void ReadMaps() {
  g_module_count = 0;
  g_names_used = 0;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  size_t line_used = 0;
  bool overlong = false;
  for (;;) {
    const ssize_t n = read(fd, g_read_buffer, sizeof(g_read_buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = g_read_buffer[i];
      if (c == '\n') {
        g_line[line_used] = '\0';
        if (!overlong)
          TakeMapsLine(g_line);
        line_used = 0;
        overlong = false;
      } else if (line_used + 1 < sizeof(g_line)) {
        g_line[line_used++] = c;
      } else {
        overlong = true;  // a path longer than we keep: leave the line out
      }
    }
  }
  close(fd);
}

// --- build ids -------------------------------------------------------------

// Reads our own memory without the risk of a fault: the kernel copies and
// reports an unreadable address as an error.
bool SafeRead(uint64_t address, void* out, size_t size) {
  iovec local = {out, size};
  iovec remote = {reinterpret_cast<void*>(address), size};
  return syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL) ==
         static_cast<long>(size);
}

// The GNU build id of the ELF image loaded at `base`, from its notes.
void ReadBuildId(ModuleEntry* module) {
  module->build_id_length = 0;
  Elf64_Ehdr header;
  if (!SafeRead(module->base, &header, sizeof(header)) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 64)
    return;
  Elf64_Phdr headers[64];
  if (!SafeRead(module->base + header.e_phoff, headers, header.e_phnum * sizeof(Elf64_Phdr)))
    return;
  // Addresses in the image are relative to its first loaded segment.
  uint64_t first_load = UINT64_MAX;
  for (int i = 0; i < header.e_phnum; ++i) {
    if (headers[i].p_type == PT_LOAD && headers[i].p_vaddr < first_load)
      first_load = headers[i].p_vaddr & ~uint64_t(4095);
  }
  if (first_load == UINT64_MAX)
    return;
  const uint64_t bias = module->base - first_load;
  for (int i = 0; i < header.e_phnum; ++i) {
    if (headers[i].p_type != PT_NOTE || headers[i].p_filesz > 4096)
      continue;
    uint8_t notes[4096];
    const size_t size = headers[i].p_filesz;
    if (!SafeRead(bias + headers[i].p_vaddr, notes, size))
      continue;
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= size) {
      Elf64_Nhdr note;
      memcpy(&note, notes + at, sizeof(note));
      const size_t name_at = at + sizeof(note);
      const size_t desc_at = name_at + ((note.n_namesz + 3) & ~3u);
      const size_t next = desc_at + ((note.n_descsz + 3) & ~3u);
      if (next > size || desc_at > size)
        break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          memcmp(notes + name_at, "GNU", 4) == 0 && note.n_descsz > 0 &&
          note.n_descsz <= kMaxBuildId) {
        memcpy(module->build_id, notes + desc_at, note.n_descsz);
        module->build_id_length = note.n_descsz;
        return;
      }
      at = next;
    }
  }
}

uint32_t CvRecordSize(const ModuleEntry& module) {
  return module.build_id_length ? 4 + module.build_id_length : 0;
}

// --- the context -----------------------------------------------------------

void FillContext(const ucontext_t* uc, uint64_t fallback_sp, md::ContextAmd64* out) {
  memset(out, 0, sizeof(*out));
  out->context_flags = md::kContextControl | md::kContextInteger | md::kContextSegments;
  if (!uc) {
    out->rsp = fallback_sp;
    return;
  }
  const greg_t* r = uc->uc_mcontext.gregs;
  out->rax = static_cast<uint64_t>(r[REG_RAX]);
  out->rbx = static_cast<uint64_t>(r[REG_RBX]);
  out->rcx = static_cast<uint64_t>(r[REG_RCX]);
  out->rdx = static_cast<uint64_t>(r[REG_RDX]);
  out->rsi = static_cast<uint64_t>(r[REG_RSI]);
  out->rdi = static_cast<uint64_t>(r[REG_RDI]);
  out->rbp = static_cast<uint64_t>(r[REG_RBP]);
  out->rsp = static_cast<uint64_t>(r[REG_RSP]);
  out->r8 = static_cast<uint64_t>(r[REG_R8]);
  out->r9 = static_cast<uint64_t>(r[REG_R9]);
  out->r10 = static_cast<uint64_t>(r[REG_R10]);
  out->r11 = static_cast<uint64_t>(r[REG_R11]);
  out->r12 = static_cast<uint64_t>(r[REG_R12]);
  out->r13 = static_cast<uint64_t>(r[REG_R13]);
  out->r14 = static_cast<uint64_t>(r[REG_R14]);
  out->r15 = static_cast<uint64_t>(r[REG_R15]);
  out->rip = static_cast<uint64_t>(r[REG_RIP]);
  out->eflags = static_cast<uint32_t>(r[REG_EFL]);
  // cs, gs, fs and ss in four 16-bit parts.
  const uint64_t segments = static_cast<uint64_t>(r[REG_CSGSFS]);
  out->cs = static_cast<uint16_t>(segments);
  out->gs = static_cast<uint16_t>(segments >> 16);
  out->fs = static_cast<uint16_t>(segments >> 32);
  out->ss = static_cast<uint16_t>(segments >> 48);
  if (uc->uc_mcontext.fpregs) {
    static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof(out->float_save));
    memcpy(out->float_save, uc->uc_mcontext.fpregs, sizeof(out->float_save));
    out->mx_csr = uc->uc_mcontext.fpregs->mxcsr;
    out->context_flags |= md::kContextFloatingPoint;
  }
}

bool IsFaultSignal(int signo) {
  return signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE;
}

void Pause(long nanoseconds) {
  timespec pause = {0, nanoseconds};
  nanosleep(&pause, nullptr);
}

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

// --- the other threads -------------------------------------------------------

constexpr int kAnswerWaitSteps = 2000;  // of 1 ms
constexpr int kHoldSteps = 3000;        // of 10 ms

enum SlotState : int { kFree, kAsked, kAnswered, kGone };

// One thread asked for (or offering) its registers. A slot is claimed by
// its thread id, by whichever side comes first.
struct ThreadSlot {
  std::atomic<uint32_t> tid;
  std::atomic<int> state;
  md::ContextAmd64 context;
};
ThreadSlot g_slots[kMaxThreads];
std::atomic<bool> g_hold{false};
std::atomic<bool> g_capture_installed{false};
struct sigaction g_previous_capture;

ThreadSlot* SlotOf(uint32_t tid) {
  for (ThreadSlot& slot : g_slots) {
    uint32_t current = slot.tid.load();
    if (current == 0 && slot.tid.compare_exchange_strong(current, tid))
      return &slot;
    if (current == tid)
      return &slot;
  }
  return nullptr;
}

void KeepContext(const ucontext_t* context) {
  ThreadSlot* slot = SlotOf(CurrentThreadId());
  if (!slot || slot->state.load() == kAnswered)
    return;
  volatile uint64_t here = 0;
  FillContext(context, reinterpret_cast<uint64_t>(&here), &slot->context);
  slot->state.store(kAnswered);
}

// The signal was not ours (the program uses it too): it gets what it would
// have had without us.
void PassOnCaptureSignal(int signo, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous_capture;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction)
      previous.sa_sigaction(signo, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    sigaction(signo, &previous, nullptr);
    syscall(SYS_tgkill, getpid(), CurrentThreadId(), signo);  // arrives on return
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signo);
  }
}

void OnCaptureSignal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info && info->si_code == SI_TKILL && info->si_pid == getpid()) {
    KeepContext(static_cast<const ucontext_t*>(context));
    // Held while the dump is written (the process then ends), so the stack
    // being copied stays as it was.
    for (int i = 0; i < kHoldSteps && g_hold.load(); ++i)
      Pause(10 * 1000 * 1000);
  } else {
    PassOnCaptureSignal(signo, info, context);
  }
  errno = saved_errno;
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  uint16_t d_reclen;
  uint8_t d_type;
  char d_name[1];
};

// Asks every thread of /proc/self/task but the caller for its registers.
void AskOtherThreads(int signo) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  const uint32_t self = CurrentThreadId();
  const pid_t pid = getpid();
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, g_read_buffer, sizeof(g_read_buffer));
    if (n <= 0)
      break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(g_read_buffer + at);
      at += entry->d_reclen;
      uint32_t tid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c)
        tid = tid * 10 + static_cast<uint32_t>(*c - '0');
      if (*c != '\0' || tid == 0 || tid == self)
        continue;
      ThreadSlot* slot = SlotOf(tid);
      int free = kFree;
      if (!slot || !slot->state.compare_exchange_strong(free, kAsked))
        continue;
      if (syscall(SYS_tgkill, pid, tid, signo) != 0) {
        int asked = kAsked;
        slot->state.compare_exchange_strong(asked, kGone);  // it ended meanwhile
      }
    }
  }
  close(fd);
}

bool AnyStillAsked() {
  for (const ThreadSlot& slot : g_slots) {
    if (slot.tid.load() != 0 && slot.state.load() == kAsked)
      return true;
  }
  return false;
}

// The dump's threads: the caller's with `context`, then the slots'.
void CollectThreads(const md::ContextAmd64* context) {
  const uint32_t self = CurrentThreadId();
  g_dump_thread_count = 0;
  g_dump_threads[g_dump_thread_count++] = DumpThread{self, context, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const ThreadSlot& slot : g_slots) {
    const uint32_t tid = slot.tid.load();
    const int state = slot.state.load();
    if (tid == 0 || tid == self || (state != kAnswered && state != kAsked))
      continue;
    g_dump_threads[g_dump_thread_count++] =
        DumpThread{tid, state == kAnswered ? &slot.context : nullptr, 0, 0, 0, 0, 0, 0, 0, 0};
  }
}

// A thread's stack: from below the red zone up, within the readable mapping
// that holds the stack pointer; after a stack overflow the pointer is in the
// guard gap, and the stack is the mapping just above. The copy ends where the
// program's arguments and environment begin.
void PlaceStack(DumpThread* thread) {
  thread->stack_start = thread->stack_size = 0;
  if (!thread->context)
    return;
  const uint64_t sp = thread->context->rsp;
  uint64_t lo = 0, start = 0, end = 0;
  if (thread->stack_hi > thread->stack_lo) {
    lo = thread->stack_lo;
    start = sp >= lo + kRedZone ? sp - kRedZone : lo;
    end = thread->stack_hi;
  } else if (thread->above_hi > thread->above_lo && thread->above_lo - sp <= kMaxGuardGap) {
    lo = start = thread->above_lo;
    end = thread->above_hi;
  }
  const uint64_t arguments = g_facts.arguments_start;
  if (arguments != 0 && arguments >= lo && arguments < end)
    end = arguments < start ? start : arguments;
  thread->stack_start = start;
  thread->stack_size = end - start > kMaxStackBytes ? kMaxStackBytes : end - start;
}

bool WriteMinidumpUnlocked(int fd, int signo, siginfo_t* info, ucontext_t* context);

}  // namespace

bool WriteMinidump(int fd, int signo, siginfo_t* info, ucontext_t* context) {
  // The buffers are shared: a second writer at the same time gets nothing.
  static std::atomic<bool> busy{false};
  if (fd < 0 || busy.exchange(true))
    return false;
  const bool written = WriteMinidumpUnlocked(fd, signo, info, context);
  busy.store(false);
  return written;
}

void SuspendOtherThreads() {
  if (!g_facts.ready)
    GatherSystemFacts();
  const int signo = g_facts.capture_signal;
  g_hold.store(true);
  if (!g_capture_installed.load()) {
    struct sigaction action = {};
    action.sa_sigaction = &OnCaptureSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(signo, &action, &g_previous_capture) != 0)
      return;
    g_capture_installed.store(true);
  }
  AskOtherThreads(signo);
  for (int step = 0; step < kAnswerWaitSteps && AnyStillAsked(); ++step)
    Pause(1000 * 1000);
}

void ResumeOtherThreads() {
  g_hold.store(false);
  // A thread that has not answered yet may still get the signal: our handler
  // stays for it (and hands the signal on when it is not ours).
  if (g_capture_installed.load() && !AnyStillAsked()) {
    sigaction(g_facts.capture_signal, &g_previous_capture, nullptr);
    g_capture_installed.store(false);
  }
  for (ThreadSlot& slot : g_slots) {
    slot.state.store(kFree);
    slot.tid.store(0);
  }
}

void OfferThreadContext(const ucontext_t* context) {
  KeepContext(context);
}

namespace {

// One piece on purpose: it first works out where every stream of the file
// goes and then writes the streams in that same order, so each offset it
// promises and the bytes that fill it are read side by side (split apart,
// the two halves must agree across functions); it runs in the crashed
// process, on the gathered facts only, with no allocation.
bool WriteMinidumpUnlocked(int fd, int signo, siginfo_t* info, ucontext_t* context) {
  if (!g_facts.ready)
    GatherSystemFacts();
  volatile uint64_t here = 0;
  const uint64_t fallback_sp = reinterpret_cast<uint64_t>(&here);

  static md::ContextAmd64 thread_context;
  FillContext(context, fallback_sp, &thread_context);
  CollectThreads(&thread_context);
  ReadMaps();
  for (int i = 0; i < g_dump_thread_count; ++i)
    PlaceStack(&g_dump_threads[i]);

  // Layout: header, directory, then each stream; strings and the stacks last.
  constexpr uint32_t kStreams = 5;
  const uint32_t directory_rva = sizeof(md::Header);
  const uint32_t system_info_rva = directory_rva + kStreams * sizeof(md::Directory);
  const uint32_t description_rva = system_info_rva + sizeof(md::SystemInfo);
  const uint32_t exception_rva =
      description_rva + StringSize(g_facts.description, g_facts.description_length);
  uint32_t next_rva = exception_rva + sizeof(md::ExceptionStream);
  uint32_t stacks_in_memory = 0;
  for (int i = 0; i < g_dump_thread_count; ++i) {
    DumpThread& thread = g_dump_threads[i];
    thread.context_rva = thread.context ? next_rva : 0;
    next_rva += thread.context ? sizeof(md::ContextAmd64) : 0;
    stacks_in_memory += thread.stack_size > 0 ? 1 : 0;
  }
  const uint32_t thread_count = static_cast<uint32_t>(g_dump_thread_count);
  const uint32_t thread_list_rva = next_rva;
  const uint32_t thread_list_size = 4 + thread_count * static_cast<uint32_t>(sizeof(md::Thread));
  const uint32_t memory_list_rva = thread_list_rva + thread_list_size;
  const uint32_t memory_list_size =
      4 + stacks_in_memory * static_cast<uint32_t>(sizeof(md::MemoryDescriptor));
  const uint32_t module_list_rva = memory_list_rva + memory_list_size;
  const uint32_t module_list_size = 4 + g_module_count * static_cast<uint32_t>(sizeof(md::Module));
  uint32_t names_size = 0;
  uint32_t cv_size = 0;
  for (int i = 0; i < g_module_count; ++i) {
    ReadBuildId(&g_modules[i]);
    names_size += StringSize(g_names + g_modules[i].name_offset, g_modules[i].name_length);
    cv_size += (CvRecordSize(g_modules[i]) + 3) & ~3u;
  }
  const uint32_t names_rva = module_list_rva + module_list_size;
  const uint32_t cv_rva = names_rva + names_size;
  uint32_t end_rva = cv_rva + cv_size;
  for (int i = 0; i < g_dump_thread_count; ++i) {
    DumpThread& thread = g_dump_threads[i];
    thread.stack_rva = thread.stack_size > 0 ? end_rva : 0;
    end_rva += static_cast<uint32_t>(thread.stack_size);
  }

  Output out{fd, 0, false};
  g_out_used = 0;

  md::Header header = {};
  header.signature = md::kSignature;
  header.version = md::kVersion;
  header.stream_count = kStreams;
  header.stream_directory_rva = directory_rva;
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  header.time_date_stamp = static_cast<uint32_t>(now.tv_sec);
  Put(&out, &header, sizeof(header));

  const md::Directory directory[kStreams] = {
      {md::kSystemInfoStream, {sizeof(md::SystemInfo), system_info_rva}},
      {md::kExceptionStream, {sizeof(md::ExceptionStream), exception_rva}},
      {md::kThreadListStream, {thread_list_size, thread_list_rva}},
      {md::kMemoryListStream, {memory_list_size, memory_list_rva}},
      {md::kModuleListStream, {module_list_size, module_list_rva}},
  };
  Put(&out, directory, sizeof(directory));

  md::SystemInfo system = {};
  system.processor_architecture = md::kArchitectureAmd64;
  system.processor_level = g_facts.level;
  system.processor_revision = g_facts.revision;
  system.processor_count = g_facts.cpu_count;
  system.major_version = g_facts.major;
  system.minor_version = g_facts.minor;
  system.build_number = g_facts.build;
  system.platform_id = md::kPlatformLinux;
  system.csd_version_rva = description_rva;
  memcpy(system.cpu_vendor, g_facts.vendor, sizeof(system.cpu_vendor));
  system.cpu_version_information = g_facts.version_information;
  system.cpu_feature_information = g_facts.feature_information;
  system.cpu_amd_extended_features = g_facts.amd_features;
  Put(&out, &system, sizeof(system));
  PutString(&out, g_facts.description, g_facts.description_length);

  const DumpThread& crashing = g_dump_threads[0];
  md::ExceptionStream exception = {};
  exception.thread_id = crashing.tid;
  exception.exception.code = static_cast<uint32_t>(signo);
  exception.exception.flags = info ? static_cast<uint32_t>(info->si_code) : 0;
  exception.exception.address =
      info && IsFaultSignal(signo) ? reinterpret_cast<uint64_t>(info->si_addr) : thread_context.rip;
  exception.thread_context = {sizeof(md::ContextAmd64), crashing.context_rva};
  Put(&out, &exception, sizeof(exception));
  for (int i = 0; i < g_dump_thread_count; ++i) {
    if (g_dump_threads[i].context)
      Put(&out, g_dump_threads[i].context, sizeof(md::ContextAmd64));
  }

  Put(&out, &thread_count, 4);
  for (int i = 0; i < g_dump_thread_count; ++i) {
    const DumpThread& entry = g_dump_threads[i];
    md::Thread thread = {};
    thread.thread_id = entry.tid;
    thread.stack = {entry.stack_start, {static_cast<uint32_t>(entry.stack_size), entry.stack_rva}};
    if (entry.context)
      thread.thread_context = {sizeof(md::ContextAmd64), entry.context_rva};
    Put(&out, &thread, sizeof(thread));
  }

  Put(&out, &stacks_in_memory, 4);
  for (int i = 0; i < g_dump_thread_count; ++i) {
    const DumpThread& entry = g_dump_threads[i];
    if (entry.stack_size == 0)
      continue;
    const md::MemoryDescriptor stack = {entry.stack_start,
                                        {static_cast<uint32_t>(entry.stack_size), entry.stack_rva}};
    Put(&out, &stack, sizeof(stack));
  }

  const uint32_t module_count = static_cast<uint32_t>(g_module_count);
  Put(&out, &module_count, 4);
  uint32_t name_rva = names_rva;
  uint32_t next_cv_rva = cv_rva;
  for (int i = 0; i < g_module_count; ++i) {
    const ModuleEntry& entry = g_modules[i];
    md::Module module = {};
    module.base_of_image = entry.base;
    const uint64_t size = entry.end - entry.base;
    module.size_of_image = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    module.module_name_rva = name_rva;
    name_rva += StringSize(g_names + entry.name_offset, entry.name_length);
    if (const uint32_t size = CvRecordSize(entry)) {
      module.cv_record = {size, next_cv_rva};
      next_cv_rva += (size + 3) & ~3u;
    }
    Put(&out, &module, sizeof(module));
  }
  for (int i = 0; i < g_module_count; ++i)
    PutString(&out, g_names + g_modules[i].name_offset, g_modules[i].name_length);
  for (int i = 0; i < g_module_count; ++i) {
    if (CvRecordSize(g_modules[i]) == 0)
      continue;
    Put(&out, &kCvSignatureElf, 4);
    Put(&out, g_modules[i].build_id, g_modules[i].build_id_length);
    PadTo4(&out);
  }

  for (int i = 0; i < g_dump_thread_count; ++i) {
    if (g_dump_threads[i].stack_size > 0)
      PutProcessMemory(&out, g_dump_threads[i].stack_start, g_dump_threads[i].stack_size);
  }
  Flush(&out);
  return !out.failed && out.position == end_rva;
}

}  // namespace

void PrepareMinidumpWriter() {
  GatherSystemFacts();
}

}  // namespace vesk::platform

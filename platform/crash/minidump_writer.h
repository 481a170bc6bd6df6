#pragma once

#include <signal.h>
#include <ucontext.h>

namespace vesk::platform {

// Writes a minidump of the calling process to `fd` in the standard minidump
// file format: header, stream directory, system info, exception (signal
// number, si_code, fault address, crashing thread id), the crashing thread's
// register context (from `context`) and stack memory, and the module list
// from /proc/self/maps (each module with its ELF build id as CodeView record,
// so the dump can be symbolised). No full-memory dump.
// Async-signal-safe: uses only preallocated static buffers and system calls
// (open, read, write, process_vm_readv on itself to read memory that may not
// be mapped, uname, clock_gettime); call it from a signal handler on the
// crashing thread. One dump at a time: a call while another is writing
// returns false at once. `info` and `context` may be null
// (then the exception address and context are zero and the stack is taken from
// the calling frame). Returns false when writing failed.
bool WriteMinidump(int fd, int signo, siginfo_t* info, ucontext_t* context);

// Gathers the system facts of the dump (kernel version, processors) ahead of
// time, so the handler has less to do. Called by InstallCrashHandlers.
void PrepareMinidumpWriter();

}  // namespace vesk::platform

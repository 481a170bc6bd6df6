#pragma once

#include <signal.h>
#include <ucontext.h>

namespace vesk::platform {

// Writes a minidump of the calling process to `fd` in the standard minidump
// file format: header, stream directory, system info, exception (signal
// number, si_code, fault address, crashing thread id), the threads with their
// register contexts and stack memory (the crashing thread's from `context`;
// the others' when SuspendOtherThreads stopped them first), and the module
// list from /proc/self/maps (each module with its ELF build id as CodeView
// record, so the dump can be symbolised). No full-memory dump, and nothing of
// the program's arguments or environment: the copy of the first thread's
// stack ends where the kernel put them.
// Async-signal-safe: uses only preallocated static buffers and system calls
// (open, read, write, process_vm_readv on itself to read memory that may not
// be mapped, uname, clock_gettime); call it from a signal handler on the
// crashing thread. One dump at a time: a call while another is writing
// returns false at once. `info` and `context` may be null
// (then the exception address and context are zero and the stack is taken from
// the calling frame). Returns false when writing failed.
bool WriteMinidump(int fd, int signo, siginfo_t* info, ucontext_t* context);

// Stops every other thread of the process for a dump of all of them: each
// one is sent a real-time signal whose handler keeps the thread's registers
// and holds it until ResumeOtherThreads (or at most 30 s). Waits at most 2 s
// for them to answer; one that does not (it blocks the signal, or it ended)
// is listed without registers or stack. Async-signal-safe; for the crashing
// thread, before WriteMinidump.
void SuspendOtherThreads();
// Lets the stopped threads go on (when the process is to live on after all,
// the dump having failed).
void ResumeOtherThreads();
// For a thread that crashes while another one writes the dump: it waits in
// the crash handler with every signal blocked, so it gives its registers
// this way instead. Async-signal-safe.
void OfferThreadContext(const ucontext_t* context);

// Gathers the system facts of the dump (kernel version, processors, where the
// arguments and environment begin) ahead of time, so the handler has less to
// do. Called by InstallCrashHandlers.
void PrepareMinidumpWriter();

}  // namespace vesk::platform

#pragma once

#include <cstdint>

namespace vesk::platform {

// The calling process's id.
uint32_t CurrentProcessId();

// The calling thread's id (the Linux thread id), which stands for the Win32
// thread id.
uint32_t CurrentThreadId();

// True when a process with this id exists (a zombie counts as gone).
bool ProcessIsAlive(uint32_t pid);

// The process's start time: field 22 of /proc/<pid>/stat, in clock ticks since
// boot. Together with the pid it names one process for good (pids are reused).
// Returns false when the process does not exist or the file is malformed.
bool GetProcessCreationTime(uint32_t pid, uint64_t* start);

// The same query, telling a process that does not exist from a query that
// failed for another reason (out of file descriptors, a malformed file): only
// the first says the process has gone. `error` gets the errno of a failed
// read (0 otherwise).
enum class ProcessQuery { kFound, kNoProcess, kFailed };
ProcessQuery QueryProcessCreationTime(uint32_t pid, uint64_t* start, int* error = nullptr);

// True when a tracer (debugger) is attached to the calling process
// (TracerPid in /proc/self/status).
bool IsDebuggerAttached();

}  // namespace vesk::platform

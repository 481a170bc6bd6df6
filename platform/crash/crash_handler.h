#pragma once

namespace vesk::platform {

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that run
// on an alternate signal stack (set up for the calling thread; other threads
// that want one call InstallAlternateStackForThread). On a crash the handler
// stops the other threads and writes a minidump of them all to `dump_path`
// (copied now; created 0600, truncated),
// calls `after_dump(signo)` when given (it must be async-signal-safe), then
// restores the default action and re-raises the signal so the process ends as
// it would have without us. A fault inside the handler itself ends the process
// at once; another thread crashing meanwhile waits for the first dump (at most
// 10 s) and writes none of its own. Call once at start-up; returns false when the path is too
// long or a handler cannot be installed.
bool InstallCrashHandlers(const char* dump_path, void (*after_dump)(int signo));

// Gives the calling thread its own alternate signal stack (threads other than
// the installer's need this so a stack overflow can still be dumped), with a
// guard page below it; it is given back when the thread ends. A thread that
// has one of this size already (from an earlier call, or its own) keeps it.
bool InstallAlternateStackForThread();

}  // namespace vesk::platform

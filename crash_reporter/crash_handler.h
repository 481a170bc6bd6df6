#pragma once

// The reporter's in-process crash handler, on the platform layer's minidump
// writer. It takes SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP on an
// alternate signal stack (one for each thread that installs; a thread that
// has one of its own keeps it), writes a dump of every thread to
// "<dir>/<new uuid>.dmp" (0600, never over an existing file), renames it to "<dir>/<execution
// id>.dmp" and ends the process with the signal. When the dump cannot be written the host's earlier
// handlers are put back and get the signal, as if we had not been there: a
// fault is left to happen again on return, a signal that was sent (abort,
// kill) is sent again. A second thread crashing while the first dumps waits
// for it (the first one ends the process). Install and uninstall are
// serialized by the caller.

#include <string>

namespace hvcr {

bool InstallCrashHandler(const std::string& dump_dir,
                         const std::string& execution_id,
                         const std::string& dump_uuid);
// Puts the earlier handlers back (only where ours are still the installed
// ones) and disarms ours.
void UninstallCrashHandler();
bool CrashHandlerInstalled();

}  // namespace hvcr

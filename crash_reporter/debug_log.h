#pragma once

// Diagnostics of the crash reporter: one line per call on its debug channel.
// The channel is off unless the host's environment names it:
// HVCR_DEBUG_FILE=<path> appends to that file (created 0600), HVCR_DEBUG=stderr
// writes to the standard error. Thread-safe.

#include <string_view>

namespace hvcr {

// Writes `text` as it stands (refusal texts carry their own prefix and line end).
void DebugOutput(std::string_view text);
// Writes "[HVCR] " + the printf-formatted text + "\n".
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The channel's descriptor, for writers that may only make system calls
// (the crash handler); -1 when the channel is off.
int DebugFd();

}  // namespace hvcr

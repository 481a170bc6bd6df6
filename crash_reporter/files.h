#pragma once

// Whole-file helpers of the crash reporter. Files are created 0600 and never
// opened through a link. Only regular files are read: a FIFO or a device
// planted where a file is expected is refused at once instead of blocking
// the reader (which may hold the data folder's lock).

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/scoped_fd.h"

namespace hvcr {

// The whole of a regular file, at most `max_bytes`. False (and `out` empty)
// when it cannot be read, is not a regular file or is larger.
bool ReadFileBytes(const std::string& path, std::string* out, size_t max_bytes);
// Opens `path`, takes its exclusive lock without waiting and reads it whole;
// `file` then holds it (the lock ends when it is closed). kBusy when another
// holder has the lock.
enum class LockedRead { kRead, kBusy, kUnreadable };
LockedRead OpenLockedFile(const std::string& path,
                          std::string* out,
                          size_t max_bytes,
                          vesk::platform::ScopedFd* file);
// Creates or truncates `path` and writes `bytes`.
bool WriteFileTruncate(const std::string& path, std::string_view bytes);
// Writes `bytes` to "<path>.tmp" and renames it over `path`, so a crash
// mid-write never leaves a partial file (a stray ".tmp" is cleaned at the next start).
bool WriteFileAtomic(const std::string& path, std::string_view bytes);
// A report file: "<dir>/<id>.tmp" written, then moved to "<dir>/<id>.<kind>",
// or to "<dir>/<id>-<n>.<kind>" when a report of that name waits for the
// server already (a waiting report is never replaced). The report's path, or
// "" when it could not be stored.
std::string StoreReport(const std::string& dir,
                        const std::string& id,
                        const std::string& kind,
                        std::string_view text);
bool RemoveFile(const std::string& path);

// Tests stand in for renameat2(RENAME_NOREPLACE) with `rename`, to play a
// file system that refuses the flag; nullptr puts the system's call back.
using RenameNoReplaceFunction = int (*)(const char* from, const char* to);
void SetRenameNoReplaceForTesting(RenameNoReplaceFunction rename);

}  // namespace hvcr

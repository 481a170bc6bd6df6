#pragma once

#include <string>

namespace vesk::platform {

// The one private per-user folder for every deliverable, WITH a trailing '/':
// $VESK_TEMP_DIR if set (tests), else $XDG_RUNTIME_DIR/vesk/, else (unset or
// unusable) /tmp/vesk-<uid>/. It is created with mode 0700 and checked to be a real
// folder (not a link) owned by the current user with no access for others.
// Returns an empty string when no such folder can be made safe (the reason is
// written to stderr once). Computed once per process; thread-safe.
const std::string& PrivateTempDir();

// Opens `path` with `flags` | O_NOFOLLOW | O_CLOEXEC and mode 0600 for a new
// file. Returns the descriptor, or -1 with errno set (a link at `path` fails
// with ELOOP). Thread-safe.
int OpenPrivateFile(const std::string& path, int flags);

// The check behind PrivateTempDir for one folder (no caching): creates `dir`
// (one level) with mode 0700 when missing, refuses a link, a non-folder or a
// folder of another owner, and takes group and other access away from a folder
// of ours. Returns `dir` with a trailing '/', or "" with the reason in *error.
std::string PreparePrivateDir(const std::string& dir, std::string* error);

}  // namespace vesk::platform

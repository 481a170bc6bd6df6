#pragma once

// The reporter's data directory and its files. Everything the reporter keeps
// between runs lives in one private folder per application id:
// $XDG_STATE_HOME (else ~/.local/state), then "Halvan/HvcrData/<appId>",
// folders 0700 and files 0600, opened without following links.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/scoped_fd.h"

namespace hvcr {

// Makes (or checks) the data directory of `app_id`. False, with the debug
// line "[HVCR] Unable to create data directory\n", when a folder cannot be
// made or is not a private folder of ours.
bool MakeDataDirectory(const std::string& app_id, std::string* dir);

// The exclusive lock "hvcr.lock" that elects one process of an application
// for the start-up housekeeping. Released (and the file removed) by Release
// or the destructor.
class DataDirectoryLock {
 public:
  DataDirectoryLock() = default;
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;
  ~DataDirectoryLock() { Release(); }

  // False when held already, or when another process holds the lock.
  bool Acquire(const std::string& path);
  void Release();
  bool held() const { return fd_.is_valid(); }

 private:
  vesk::platform::ScopedFd fd_;
  std::string path_;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
  uint64_t mtime = 0;  // last write, 100-ns units since 1601 (UTC)
};
// The folder's entries ("." and ".." included, like the system's listing), in
// the order the file system gives. False when it cannot be listed.
bool ListDir(const std::string& dir, std::vector<DirEntry>* entries);

// The text after the last '.', or the whole name when it has none.
std::string ExtensionOf(std::string_view name);

// Keeps the records of the 100 most recent executions: older executions'
// record, breadcrumb and extra files are removed.
void CleanupExecutions(const std::string& dir, const std::string& current_execution_id);
// Removes the files of `dir` whose extension is exactly `extension`.
void RemoveFilesByExtension(const std::string& dir,
                            const std::string& extension,
                            const std::string& current_execution_id);
// The first file of `dir` (in listing order) with that exact extension:
// its full path or bare name; "" when none.
std::string FindFileByExtension(const std::string& dir,
                                const std::string& extension,
                                bool full_path);

}  // namespace hvcr

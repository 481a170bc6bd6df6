#include "crash_reporter/data_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "crash_reporter/debug_log.h"
#include "crash_reporter/files.h"
#include "crash_reporter/text_utils.h"
#include "platform/base/scoped_ptr.h"
#include "platform/base/temp_dir.h"

namespace hvcr {
namespace {

using vesk::platform::ScopedFd;

constexpr size_t kKeptExecutions = 100;

std::string StateHome() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state && *state == '/')
    return state;
  const char* home = getenv("HOME");
  std::string base;
  if (home && *home == '/') {
    base = home;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir == '/')
      base = found->pw_dir;
  }
  return base.empty() ? std::string() : base + "/.local/state";
}

// Creates the missing folders of an absolute path, each new one 0700.
bool MakeParents(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/')
      continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool MakeDataDirectory(const std::string& app_id, std::string* dir) {
  const std::string base = StateHome();
  bool ok = !base.empty() && MakeParents(base);
  std::string path = base;
  for (const std::string& part : {std::string("Halvan"), std::string("HvcrData"), app_id}) {
    if (!ok)
      break;
    path = vesk::platform::PreparePrivateDir(path + "/" + part, nullptr);
    ok = !path.empty();
    if (ok)
      path.pop_back();  // no trailing separator
  }
  if (!ok) {
    DebugOutput("[HVCR] Unable to create data directory\n");
    return false;
  }
  *dir = path;
  return true;
}

bool DataDirectoryLock::Acquire(const std::string& path) {
  if (fd_.is_valid())
    return false;
  // A second try covers a holder that removed the file between our open and
  // our lock: the lock must be on the file that the name shows.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ScopedFd fd(vesk::platform::OpenPrivateFile(path, O_RDWR | O_CREAT));
    if (!fd.is_valid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      return false;
    struct stat by_fd {
    }, by_name{};
    if (fstat(fd.get(), &by_fd) == 0 && lstat(path.c_str(), &by_name) == 0 &&
        by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev) {
      fd_ = std::move(fd);
      path_ = path;
      return true;
    }
  }
  return false;
}

void DataDirectoryLock::Release() {
  if (!fd_.is_valid())
    return;
  // The name goes first, while the lock still keeps others off it.
  unlink(path_.c_str());
  fd_.reset();
  path_.clear();
}

bool ListDir(const std::string& dir, std::vector<DirEntry>* entries) {
  entries->clear();
  ScopedFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir_fd.is_valid())
    return false;
  const int fd = dir_fd.get();
  // The listing owns the descriptor from here on.
  const vesk::platform::ScopedPtr<DIR, closedir> listing(fdopendir(fd));
  if (!listing)
    return false;
  (void)dir_fd.release();
  while (dirent* entry = readdir(listing.get())) {
    DirEntry e;
    e.name = entry->d_name;
    struct stat st {};
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.is_link = S_ISLNK(st.st_mode);
      e.is_dir = S_ISDIR(st.st_mode);
      e.mtime = FileTimeFromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                      st.st_mtim.tv_nsec);
    }
    entries->push_back(std::move(e));
  }
  return true;
}

std::string ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

void CleanupExecutions(const std::string& dir, const std::string& current_execution_id) {
  static constexpr std::string_view kSuffix = ".execution.json";
  std::vector<DirEntry> entries, records;
  if (!ListDir(dir, &entries))
    return;
  for (DirEntry& e : entries) {
    if (!e.is_dir && e.name.size() > kSuffix.size() &&
        std::string_view(e.name).substr(e.name.size() - kSuffix.size()) == kSuffix)
      records.push_back(std::move(e));
  }
  if (records.size() <= kKeptExecutions)
    return;
  std::sort(records.begin(), records.end(), [](const DirEntry& a, const DirEntry& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
  });
  for (size_t i = 0; i < records.size() - kKeptExecutions; ++i) {
    const std::string id = records[i].name.substr(0, records[i].name.find('.'));
    for (const char* suffix : {".execution.json", ".breadcrumb.json", ".extra.json"}) {
      const std::string path = dir + "/" + id + suffix;
      RemoveFile(path);
      DebugLog("[HVCR] removeFile exID=%s/file=%s", current_execution_id.c_str(), path.c_str());
    }
  }
}

void RemoveFilesByExtension(const std::string& dir,
                            const std::string& extension,
                            const std::string& current_execution_id) {
  std::vector<DirEntry> entries;
  if (!ListDir(dir, &entries))
    return;
  for (const DirEntry& e : entries) {
    if (e.name.empty() || e.name[0] == '.' || e.is_dir || ExtensionOf(e.name) != extension)
      continue;
    DebugLog("[HVCR] removeFile exID=%s/file=%s", current_execution_id.c_str(), e.name.c_str());
    RemoveFile(dir + "/" + e.name);
    DebugLog("Remove file : %s", e.name.c_str());
  }
}

std::string FindFileByExtension(const std::string& dir,
                                const std::string& extension,
                                bool full_path) {
  std::vector<DirEntry> entries;
  if (!ListDir(dir, &entries))
    return {};
  for (const DirEntry& e : entries) {
    if (e.name.empty() || e.name[0] == '.' || e.is_dir || e.is_link ||
        ExtensionOf(e.name) != extension)
      continue;
    return full_path ? dir + "/" + e.name : e.name;
  }
  return {};
}

}  // namespace hvcr

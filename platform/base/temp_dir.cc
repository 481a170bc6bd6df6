#include "platform/base/temp_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/scoped_fd.h"

namespace vesk::platform {

std::string PreparePrivateDir(const std::string& dir_in, std::string* error) {
  std::string dir = dir_in;
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  if (dir.empty()) {
    if (error)
      *error = "no folder name";
    return {};
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error)
      *error = "cannot create " + dir + ": " + strerror(errno);
    return {};
  }
  // Open without following a link, then check what was opened, so the checks
  // and the mode fix apply to the same folder.
  const ScopedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_valid()) {
    if (error)
      *error = dir + " is not a folder of its own (" + strerror(errno) + ")";
    return {};
  }
  struct stat st;
  bool ok = fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
  if (ok && st.st_uid != geteuid()) {
    if (error)
      *error = dir + " belongs to another user";
    ok = false;
  } else if (ok && (st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) {
    if (error)
      *error = "cannot restrict " + dir + ": " + strerror(errno);
    ok = false;
  } else if (!ok && error) {
    *error = dir + " is not a folder";
  }
  return ok ? dir + "/" : std::string();
}

namespace {

std::string ComputePrivateTempDir() {
  std::string error;
  std::string result;
  const char* test_dir = getenv("VESK_TEMP_DIR");
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (test_dir && *test_dir) {
    result = PreparePrivateDir(test_dir, &error);
  } else {
    // The runtime folder first; when it is unset or unusable, the per-user
    // folder in /tmp (checked the same way, so a folder planted there by
    // someone else is refused).
    if (runtime && *runtime == '/')
      result = PreparePrivateDir(std::string(runtime) + "/vesk", &error);
    if (result.empty())
      result = PreparePrivateDir("/tmp/vesk-" + std::to_string(geteuid()), &error);
  }
  if (result.empty())
    fprintf(stderr, "Error: no private temporary folder: %s\n", error.c_str());
  return result;
}

}  // namespace

const std::string& PrivateTempDir() {
  static const std::string dir = ComputePrivateTempDir();
  return dir;
}

int OpenPrivateFile(const std::string& path, int flags) {
  return open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace vesk::platform

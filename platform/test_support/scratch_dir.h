#pragma once

// A folder for one test's files.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vesk::test {

// The folder that test files go under: $TMPDIR, else /tmp (no trailing '/').
inline std::string TempRoot() {
  const char* tmp = getenv("TMPDIR");
  std::string root = tmp && *tmp ? tmp : "/tmp";
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  return root;
}

// A new, empty folder "<label>-XXXXXX" of mode 0700 under TempRoot(),
// removed with everything in it when the object ends. path() is empty when
// no folder could be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label = "vesk-test") {
    std::string pattern = TempRoot() + "/" + label + "-XXXXXX";
    if (mkdtemp(pattern.data()))
      path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code error;
    if (!path_.empty())
      std::filesystem::remove_all(path_, error);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vesk::test

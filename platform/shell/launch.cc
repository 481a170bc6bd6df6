#include "platform/shell/launch.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/process/spawn.h"

namespace vesk::platform {
namespace {

std::mutex& LauncherMutex() {
  static std::mutex m;
  return m;
}
Launcher& TestLauncher() {
  static Launcher launcher;
  return launcher;
}

// A bare program name is found along PATH, as a shell would find it.
std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

bool Launch(const LaunchRequest& request, int* error) {
  {
    std::lock_guard lock(LauncherMutex());
    if (TestLauncher())
      return TestLauncher()(request, error);
  }
  const std::string program = FindProgram(request.program);
  if (program.empty()) {
    if (error)
      *error = ENOENT;
    return false;
  }
  const SpawnResult started =
      SpawnProcess(program, request.args, request.working_dir, SpawnOutput::kDiscard);
  if (!started.started) {
    if (error)
      *error = started.error;
    return false;
  }
  // Nobody waits for it: reap it when it ends, so no zombie stays behind.
  std::thread([pid = started.pid] {
    int code = 0;
    WaitForExit(pid, kInfiniteWait, &code);
  }).detach();
  return true;
}

bool IsWebAddress(const std::string& url) {
  const bool http = url.rfind("http://", 0) == 0;
  const bool https = url.rfind("https://", 0) == 0;
  if (!http && !https)
    return false;
  if (url.size() == (https ? 8u : 7u))
    return false;  // no host
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F)
      return false;
  return true;
}

bool OpenUrl(const std::string& url) {
  if (!IsWebAddress(url))
    return false;
  return Launch({"xdg-open", {url}, ""});
}

void SetLauncherForTests(Launcher launcher) {
  std::lock_guard lock(LauncherMutex());
  TestLauncher() = std::move(launcher);
}

}  // namespace vesk::platform

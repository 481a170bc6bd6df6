#include "platform/shell/launch.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/process/spawn.h"

namespace vesk::platform {
namespace {

struct TestLauncherState {
  Mutex mutex;
  Launcher launcher RTC_GUARDED_BY(mutex);
};
TestLauncherState& TestLauncher() {
  static TestLauncherState state;
  return state;
}

}  // namespace

bool Launch(const LaunchRequest& request, int* error) {
  {
    MutexLock lock(&TestLauncher().mutex);
    if (TestLauncher().launcher)
      return TestLauncher().launcher(request, error);
  }
  const std::string program = FindProgramInPath(request.program);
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
  MutexLock lock(&TestLauncher().mutex);
  TestLauncher().launcher = std::move(launcher);
}

}  // namespace vesk::platform

#include "testing/viewer/chromium_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/test_support/scratch_dir.h"

extern char** environ;

namespace vesk::viewer {

ChromiumRunner::~ChromiumRunner() {
  Stop();
}

std::string ChromiumRunner::FindBrowser() {
  if (const char* env = std::getenv("VESK_CHROMIUM"); env && *env && access(env, X_OK) == 0)
    return env;
  if (access("/usr/bin/chromium", X_OK) == 0)
    return "/usr/bin/chromium";
  return "";
}

bool ChromiumRunner::Start(const std::string& url, const std::vector<std::string>& extra_flags) {
  const std::string browser = FindBrowser();
  if (browser.empty() || pid_ > 0)
    return false;
  std::string dir_template = test::TempRoot() + "/vesk-chromium-XXXXXX";
  if (!mkdtemp(dir_template.data()))
    return false;
  profile_dir_ = dir_template;
  std::vector<std::string> args = {
      browser,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      "--no-pings",
      "--mute-audio",
      "--autoplay-policy=no-user-gesture-required",
      "--allow-loopback-in-peer-connection",
      "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,OptimizationHints",
      "--user-data-dir=" + profile_dir_,
  };
  if (geteuid() == 0)
    args.push_back("--no-sandbox");
  for (const auto& f : extra_flags)
    args.push_back(f);
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so all its children stop with it
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  if (!std::getenv("VESK_CHROMIUM_LOG"))
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, browser.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return false;
  pid_ = pid;
  return true;
}

void ChromiumRunner::Stop(int grace_ms) {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);  // whatever of its group is left
    if (!exited)
      waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!profile_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_dir_, ec);
    profile_dir_.clear();
  }
}

}  // namespace vesk::viewer

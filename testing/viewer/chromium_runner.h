#pragma once

// Starts headless Chromium on a page, with a fresh profile, and stops it (the
// whole process group it made) when destroyed. Only loopback peers: WebRTC
// gathers loopback candidates and shows real addresses instead of mDNS names.

#include <string>
#include <vector>

namespace vesk::viewer {

class ChromiumRunner {
 public:
  ChromiumRunner() = default;
  ~ChromiumRunner();

  // "$VESK_CHROMIUM" when set, else /usr/bin/chromium; "" when neither exists.
  static std::string FindBrowser();

  bool Start(const std::string& url, const std::vector<std::string>& extra_flags = {});
  // SIGTERM to the process group, then SIGKILL after `grace_ms`.
  void Stop(int grace_ms = 3000);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string profile_dir_;
};

}  // namespace vesk::viewer

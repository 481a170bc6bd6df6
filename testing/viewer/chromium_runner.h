#pragma once

// Starts headless Chromium on a page, with a fresh profile, and stops it (the
// whole process group it made) when destroyed. Only loopback peers: WebRTC
// gathers loopback candidates and shows real addresses instead of mDNS names.

#include <string>
#include <vector>

#include <json/json.h>

#include "platform/base/scoped_fd.h"

namespace vesk::viewer {

class ChromiumRunner {
 public:
  ChromiumRunner() = default;
  ~ChromiumRunner();

  // "$VESK_CHROMIUM" when set, else /usr/bin/chromium; "" when neither exists.
  static std::string FindBrowser();

  // With `devtools`, the browser also takes DevTools commands on a pipe of
  // its own (--remote-debugging-pipe), for Call().
  bool Start(const std::string& url,
             const std::vector<std::string>& extra_flags = {},
             bool devtools = false);

  // One DevTools command and its result ("result" of the answer), null on an
  // error answer or time-out (*error says which). Until AttachToPage() the
  // commands go to the browser, after it to the page, so that Input.*,
  // Runtime.evaluate and Page.captureScreenshot act on the page a person sees.
  Json::Value Call(const std::string& method,
                   const Json::Value& params = Json::Value(Json::objectValue),
                   int timeout_ms = 10000,
                   std::string* error = nullptr);
  // Attaches to the first page the browser shows; false when there is none
  // within `timeout_ms`.
  bool AttachToPage(int timeout_ms = 10000);
  // The value of `expression` on the page (Runtime.evaluate, promises
  // awaited), null when it threw.
  Json::Value Evaluate(const std::string& expression, int timeout_ms = 10000);
  // SIGTERM to the process group, then SIGKILL after `grace_ms`.
  void Stop(int grace_ms = 3000);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string profile_dir_;
  // The browser's TMPDIR, where it keeps its singleton socket: the profile
  // folder, or a short folder of its own when the socket's path would not fit
  // a socket address there.
  std::string browser_temp_;
  platform::ScopedFd to_browser_;    // DevTools commands (its fd 3)
  platform::ScopedFd from_browser_;  // its answers and events (its fd 4)
  std::string inbound_;
  int next_id_ = 1;
  std::string session_;
};

}  // namespace vesk::viewer

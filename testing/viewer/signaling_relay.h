#pragma once

// A minimal loopback HTTP relay between a test and the viewer page in
// headless Chromium. It serves the page's files and carries signaling texts
// both ways (the agent's own JSON forms: {"type","sdp"} and
// {"candidate","id","label"}); the page posts its results as reports.
//   GET  /<file>   a file of the page folder (no sub-folders, no "..")
//   GET  /poll     the texts queued for the page, as a JSON array (at once)
//   POST /signal   one signaling text from the page
//   POST /report   the page's latest results (JSON)
// Listens on 127.0.0.1 only, on a port of the system's choosing unless one
// is named. Requests a route handler takes are answered by it instead.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/mutex.h"

namespace vesk::viewer {

class SignalingRelay {
 public:
  explicit SignalingRelay(std::string page_dir, std::string index_file = "index.html");
  ~SignalingRelay();

  // Answers a request (path without its query, the query after '?', the
  // body); false leaves it to the relay. Called on the relay's thread.
  struct Request {
    std::string method, path, query, body;
  };
  struct Response {
    std::string status = "200 OK";
    std::string type = "application/json";
    std::string body;
  };
  using Routes = std::function<bool(const Request&, Response*)>;
  // Set before Start().
  void set_routes(Routes routes) { routes_ = std::move(routes); }

  // Starts listening on 127.0.0.1:`port` (0: one of the system's choosing);
  // returns the port, 0 on failure (*error says why).
  int Start(int port = 0, std::string* error = nullptr);
  void Stop();
  std::string PageUrl(const std::string& file = "index.html") const;

  void SendToPage(const std::string& text);
  // The next signaling text from the page; false on time-out.
  bool WaitFromPage(std::string* text, int timeout_ms);
  // The page's latest report ("" before the first).
  std::string LatestReport() const;
  // Waits until `done(report)` holds for the latest report.
  bool WaitForReport(const std::function<bool(const std::string&)>& done, int timeout_ms);

 private:
  struct Impl;
  friend struct Impl;
  void OnRequest(const std::string& method,
                 const std::string& path,
                 const std::string& body,
                 std::string* status,
                 std::string* type,
                 std::string* reply);

  std::string page_dir_;
  std::string index_file_;
  Routes routes_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  mutable platform::Mutex mutex_;
  platform::ConditionVariable cv_;
  std::deque<std::string> to_page_ RTC_GUARDED_BY(mutex_);
  std::deque<std::string> from_page_ RTC_GUARDED_BY(mutex_);
  std::string report_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vesk::viewer

#pragma once

// A minimal loopback HTTP relay between a test and the viewer page in
// headless Chromium. It serves the page's files and carries signaling texts
// both ways (the agent's own JSON forms: {"type","sdp"} and
// {"candidate","id","label"}); the page posts its results as reports.
//   GET  /<file>   a file of the page folder (no sub-folders, no "..")
//   GET  /poll     the texts queued for the page, as a JSON array (at once)
//   POST /signal   one signaling text from the page
//   POST /report   the page's latest results (JSON)
// Listens on 127.0.0.1 only, on a port of the system's choosing.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vesk::viewer {

class SignalingRelay {
 public:
  explicit SignalingRelay(std::string page_dir);
  ~SignalingRelay();

  // Starts listening; returns the port, 0 on failure.
  int Start();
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
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> to_page_;
  std::deque<std::string> from_page_;
  std::string report_;
};

}  // namespace vesk::viewer

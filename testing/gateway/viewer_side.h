#pragma once

// The viewer side of the gateway stand-in: a web page on 127.0.0.1 that a
// person (or a test's headless browser) opens to watch and play a room of
// the running game. For the page it does what the service does for a real
// viewer: it picks the game's room for the page's view type, sends the
// viewer's stream settings (AppData) and UserJoin, relays the session texts
// (the agent's Offer and Candidates to the page, the page's Answer and
// Candidates to the agent) and the agent's notices for the room, and sends
// LeaveRoom when the page leaves (or stops asking for 10 s). One page at a
// time holds a room; a page that joins a room another page holds takes it
// over. The page's own input and what the game sends back go over the
// peer connection's data channel, not through here.
//
// HTTP (JSON unless said), besides the page's files:
//   GET  /rooms                 {"rooms":[{"room","group","type"}]}
//   POST /join                  {"view":"web"|"app","sound":bool,"resolution":1..3}
//                               → {"session":n,"room","view"} or {"error":text}
//   GET  /poll?session=n        what is queued for the page, oldest first:
//                               {"kind":"joined"}, {"kind":"signal","text"},
//                               {"kind":"status","command","value"},
//                               {"kind":"left","reason"}
//   POST /signal?session=n      one session text of the page
//   POST /leave?session=n
//   POST /report, GET /report   the page's latest figures

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <json/json.h>

#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"
#include "testing/gateway/fake_gateway.h"
#include "testing/viewer/signaling_relay.h"

namespace vesk::gateway {

class ViewerSide {
 public:
  // `page_dir` holds the page's files; "/" is `index_file`.
  ViewerSide(FakeGateway* gateway, std::string page_dir, std::string index_file = "play.html");
  ~ViewerSide();
  ViewerSide(const ViewerSide&) = delete;
  ViewerSide& operator=(const ViewerSide&) = delete;

  // Serves on 127.0.0.1:`port` (0: a free one). The port, 0 on failure
  // (*error says why).
  int Start(int port, std::string* error);
  void Stop();

  // Where each event of a page goes (joins, leaves, the page's figures), one
  // line each.
  void set_say(std::function<void(const std::string&)> say) { say_ = std::move(say); }
  // The page's latest report ("" before the first).
  std::string LatestReport() const;

 private:
  struct Session {
    int id = 0;
    std::string room;
    int view_type = 1;  // 0 phone app, 1 web
    int join_seq = -1;  // the UserJoin request, until its reply came
    bool joined = false;
    bool ended = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_poll;
    Json::Value queue{Json::arrayValue};
  };

  bool Route(const viewer::SignalingRelay::Request& request,
             viewer::SignalingRelay::Response* response);
  Json::Value Join(const Json::Value& ask);
  Json::Value Poll(int id);
  void FromPage(int id, const std::string& text);
  // Ends the session; with `leave`, the agent is told the viewer left.
  void End(Session* session, const std::string& reason, bool leave) RTC_REQUIRES(mutex_);
  void OnAgentMessage(const Frame& request);
  void WatchSessions();
  void Say(const std::string& line);
  void OnReport(const std::string& body);

  FakeGateway* gateway_;
  viewer::SignalingRelay relay_;
  std::function<void(const std::string&)> say_;

  mutable rtc::Mutex mutex_;
  rtc::ConditionVariable wake_;
  bool stop_ RTC_GUARDED_BY(mutex_) = false;
  std::map<int, Session> sessions_ RTC_GUARDED_BY(mutex_);
  int next_session_ RTC_GUARDED_BY(mutex_) = 1;
  std::string report_ RTC_GUARDED_BY(mutex_);
  bool said_first_frame_ RTC_GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point last_figures_ RTC_GUARDED_BY(mutex_);
  std::thread watcher_;
};

}  // namespace vesk::gateway

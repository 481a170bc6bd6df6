#include "testing/gateway/viewer_side.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vesk::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// A page that has not asked for 10 s has gone (a closed tab sends nothing).
constexpr auto kPageGone = std::chrono::seconds(10);
// The agent answers UserJoin at once; no answer by then is a refusal.
constexpr auto kJoinAnswer = std::chrono::seconds(10);
// How often the page's figures reach the stand-in's log.
constexpr auto kFiguresEvery = std::chrono::seconds(30);
// The agent's room types a view type prefers: web pages the web room, the
// phone app its own.
constexpr int kRoomTypeApp = 0;
constexpr int kRoomTypeWeb = 4;

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

bool Parse(const std::string& text, Json::Value* out) {
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// The value of `name` in a query ("session=3&x=1"), "" when absent.
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos)
      end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.compare(0, name.size() + 1, name + "=") == 0)
      return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// A Value element's text as the agent wrote it (it starts the text on a line
// of its own).
std::string ValueText(const std::string& body) {
  std::string value = ElementOf(body, "Value");
  while (!value.empty() && (value.front() == '\n' || value.front() == '\r'))
    value.erase(0, 1);
  return value;
}

}  // namespace

ViewerSide::ViewerSide(FakeGateway* gateway, std::string page_dir, std::string index_file)
    : gateway_(gateway), relay_(std::move(page_dir), std::move(index_file)) {}

ViewerSide::~ViewerSide() {
  Stop();
}

int ViewerSide::Start(int port, std::string* error) {
  gateway_->On("SendMessage", [this](const Frame& f) -> std::optional<Reply> {
    OnAgentMessage(f);
    return std::nullopt;  // the built-in 200
  });
  relay_.set_routes(
      [this](const viewer::SignalingRelay::Request& request,
             viewer::SignalingRelay::Response* response) { return Route(request, response); });
  const int bound = relay_.Start(port, error);
  if (!bound)
    return 0;
  watcher_ = std::thread([this] { WatchSessions(); });
  return bound;
}

void ViewerSide::Stop() {
  {
    rtc::MutexLock lock(&mutex_);
    if (stop_)
      return;
    stop_ = true;
  }
  wake_.NotifyAll();
  if (watcher_.joinable())
    watcher_.join();
  relay_.Stop();
  gateway_->On("SendMessage", nullptr);
  rtc::MutexLock lock(&mutex_);
  for (auto& [id, session] : sessions_)
    End(&session, "the stand-in stopped", true);
}

std::string ViewerSide::LatestReport() const {
  rtc::MutexLock lock(&mutex_);
  return report_;
}

void ViewerSide::Say(const std::string& line) {
  if (say_)
    say_(line);
}

bool ViewerSide::Route(const viewer::SignalingRelay::Request& request,
                       viewer::SignalingRelay::Response* response) {
  const std::string& path = request.path;
  const int id = std::atoi(QueryValue(request.query, "session").c_str());
  if (request.method == "GET" && path == "/rooms") {
    Json::Value answer(Json::objectValue);
    answer["rooms"] = Json::Value(Json::arrayValue);
    for (const FakeGateway::Room& room : gateway_->Rooms()) {
      Json::Value entry(Json::objectValue);
      entry["room"] = room.room_id;
      entry["group"] = room.group_id;
      entry["type"] = room.type;
      answer["rooms"].append(entry);
    }
    response->body = Compact(answer);
  } else if (request.method == "POST" && path == "/join") {
    Json::Value ask;
    if (!Parse(request.body, &ask) || !ask.isObject())
      ask = Json::Value(Json::objectValue);
    response->body = Compact(Join(ask));
  } else if (request.method == "GET" && path == "/poll") {
    response->body = Compact(Poll(id));
  } else if (request.method == "POST" && path == "/signal") {
    FromPage(id, request.body);
    response->body = "{}";
  } else if (request.method == "POST" && path == "/leave") {
    rtc::MutexLock lock(&mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end())
      End(&it->second, "the page left", true);
    response->body = "{}";
  } else if (path == "/report") {
    if (request.method == "POST") {
      OnReport(request.body);
      response->body = "{}";
    } else {
      response->body = LatestReport();
      if (response->body.empty())
        response->body = "{}";
    }
  } else {
    return false;  // the page's files
  }
  return true;
}

Json::Value ViewerSide::Join(const Json::Value& ask) {
  const bool app = ask["view"].asString() == "app";
  const int preferred = app ? kRoomTypeApp : kRoomTypeWeb;
  const std::vector<FakeGateway::Room> rooms = gateway_->Rooms();
  const FakeGateway::Room* chosen = nullptr;
  for (const FakeGateway::Room& room : rooms) {
    if (room.type == preferred) {
      chosen = &room;
      break;
    }
  }
  if (!chosen && !rooms.empty())
    chosen = &rooms.front();
  Json::Value answer(Json::objectValue);
  if (!chosen) {
    answer["error"] =
        "The game has no room yet: the agent makes one a few seconds after it has signed in and "
        "found the game.";
    return answer;
  }
  rtc::MutexLock lock(&mutex_);
  // One page a room: another page on it gives it up.
  for (auto& [id, session] : sessions_) {
    if (!session.ended && session.room == chosen->room_id)
      End(&session, "another page took the room over", true);
  }
  Session& session = sessions_[next_session_];
  session.id = next_session_++;
  session.room = chosen->room_id;
  session.view_type = app ? 0 : 1;
  session.started = session.last_poll = Clock::now();
  // The viewer's stream settings first: the agent reads them when it sets
  // the session up.
  Json::Value settings(Json::objectValue);
  settings["enable_audio_track"] = ask.get("sound", true).asBool() ? 1 : 0;
  const int resolution = ask.get("resolution", 1).asInt();
  settings["resolution"] = resolution >= 1 && resolution <= 3 ? resolution : 1;
  Json::Value app_data(Json::objectValue);
  app_data["data"] = settings;
  gateway_->SendNotify("AppData", session.room, {EscapeText(Compact(app_data))});
  session.join_seq = gateway_->SendNotify("UserJoin", session.room,
                                          {"<DeviceAlias>web page</DeviceAlias><ViewType>" +
                                           std::to_string(session.view_type) + "</ViewType>"});
  Say("viewer: a page joins " + session.room + " as a " + (app ? "phone-app" : "web") + " viewer");
  answer["session"] = session.id;
  answer["room"] = session.room;
  answer["view"] = app ? "app" : "web";
  return answer;
}

Json::Value ViewerSide::Poll(int id) {
  rtc::MutexLock lock(&mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    Json::Value gone(Json::arrayValue);
    Json::Value left(Json::objectValue);
    left["kind"] = "left";
    left["reason"] = "no such session";
    gone.append(left);
    return gone;
  }
  Session& session = it->second;
  session.last_poll = Clock::now();
  if (!session.ended && session.join_seq >= 0) {
    if (std::optional<Frame> reply = gateway_->ReplyTo(session.join_seq)) {
      session.join_seq = -1;
      if (reply->code == 200) {
        session.joined = true;
        Json::Value joined(Json::objectValue);
        joined["kind"] = "joined";
        session.queue.append(joined);
      } else {
        End(&session, "the agent refused the viewer: " + reply->text, false);
      }
    } else if (Clock::now() - session.started > kJoinAnswer) {
      End(&session, "the agent did not answer the viewer's join", true);
    }
  }
  if (!session.ended) {
    bool room_there = false;
    for (const FakeGateway::Room& room : gateway_->Rooms())
      room_there |= room.room_id == session.room;
    if (!room_there)
      End(&session, "the agent gave the room up", false);
  }
  Json::Value out = session.queue;
  session.queue = Json::Value(Json::arrayValue);
  if (session.ended)
    sessions_.erase(it);
  return out;
}

void ViewerSide::FromPage(int id, const std::string& text) {
  rtc::MutexLock lock(&mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.ended)
    return;
  Json::Value parsed;
  if (!Parse(text, &parsed) || !parsed.isObject())
    return;
  gateway_->SendNotify(parsed["type"].asString() == "answer" ? "Answer" : "Candidate",
                       it->second.room, {EscapeText(text)});
}

void ViewerSide::End(Session* session, const std::string& reason, bool leave) {
  if (session->ended)
    return;
  session->ended = true;
  if (leave)
    gateway_->SendNotify("LeaveRoom", session->room, {});
  Json::Value left(Json::objectValue);
  left["kind"] = "left";
  left["reason"] = reason;
  session->queue.append(left);
  Say("viewer: the page's session on " + session->room + " ended: " + reason);
}

void ViewerSide::OnAgentMessage(const Frame& request) {
  const std::string command = ElementOf(request.body, "Command");
  const std::string room = ElementOf(request.body, "RoomId");
  Json::Value item(Json::objectValue);
  if (command == "Offer" || command == "Candidate") {
    item["kind"] = "signal";
    item["text"] = ValueText(request.body);
  } else {
    item["kind"] = "status";
    item["command"] = command;
    item["value"] = ValueText(request.body);
  }
  rtc::MutexLock lock(&mutex_);
  for (auto& [id, session] : sessions_) {
    // Texts without a room (a game's start, the viewport) go to every page.
    if (!session.ended && (room.empty() || session.room == room))
      session.queue.append(item);
  }
}

void ViewerSide::OnReport(const std::string& body) {
  Json::Value report;
  if (!Parse(body, &report) || !report.isObject())
    return;
  std::string first, figures;
  {
    rtc::MutexLock lock(&mutex_);
    report_ = body;
    const double first_ms = report["joinToFirstFrameMs"].asDouble();
    if (first_ms > 0 && !said_first_frame_) {
      said_first_frame_ = true;
      first = "viewer: first frame " + std::to_string(static_cast<int>(first_ms)) +
              " ms after the join";
    }
    if (report["framesDecoded"].asInt() > 0 && Clock::now() - last_figures_ > kFiguresEvery) {
      last_figures_ = Clock::now();
      char line[256];
      std::snprintf(line, sizeof(line),
                    "viewer: %.1f frames/s, %dx%d %s, %d frames, window to page %.0f ms",
                    report["fps"].asDouble(), report["videoWidth"].asInt(),
                    report["videoHeight"].asInt(), report["videoCodec"].asString().c_str(),
                    report["framesDecoded"].asInt(), report["delayMs"].asDouble());
      figures = line;
    }
  }
  if (!first.empty())
    Say(first);
  if (!figures.empty())
    Say(figures);
}

void ViewerSide::WatchSessions() {
  rtc::MutexLock lock(&mutex_);
  while (!stop_) {
    wake_.WaitUntil(&mutex_, Clock::now() + std::chrono::seconds(1));
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& session = it->second;
      if (!session.ended && Clock::now() - session.last_poll > kPageGone)
        End(&session, "the page stopped asking", true);
      // An ended session whose page never came back for its last word.
      if (session.ended && Clock::now() - session.last_poll > kPageGone)
        it = sessions_.erase(it);
      else
        ++it;
    }
  }
}

}  // namespace vesk::gateway

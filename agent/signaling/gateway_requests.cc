// Requests of the gateway to the agent, the relay of the rooms' messages to
// their viewers, and the log-data reports.

#include <json/json.h>
#include <tinyxml2.h>

#include <chrono>

#include "agent/conductor/conductor.h"
#include "agent/conductor/conductor_messages.h"
#include "agent/gamelink/character_info.h"
#include "agent/signaling/peer_connection_client.h"
#include "agent/signaling/signaling_text.h"
#include "agent/signaling/xml_text.h"
#include "agent/startup/startup_values.h"
#include "capture/common/capture_layout.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/utilities.h"
#include "common/src/viewer_requests.h"
#include "platform/base/tick.h"

namespace vesk {
namespace {

constexpr int kDoubleLoginTextId = 51;
constexpr int kLoggedOutTextId = 52;
constexpr uint32_t kCaptureFrameOk = 13001;

// An AppData value that reads as an integer: a number, or a text of decimal
// digits only.
bool ReadInteger(const Json::Value& value, int32_t* out) {
  if (value.isInt()) {
    *out = value.asInt();
    return true;
  }
  if (value.isString()) {
    const std::string text = value.asString();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      return false;
    return ParseDecimal(text, out);
  }
  return false;
}

}  // namespace

void PeerConnectionClient::ReplyError(int32_t sequence, const std::string& reason) {
  LOG_MAIN << "[r:"
           << "400"
           << "]" << OneLine(reason);
  SendReply(sequence, "400", reason);
}

void PeerConnectionClient::HandleRequestMsg(const std::string& body,
                                            int32_t sequence,
                                            const std::string& path) {
  const bool presence = path == "/Presence/UserInfo" || path == "/Presence/UserLogout";
  if (state_ != State::STATE_CONNECTED && state_ != State::STATE_DISCONNECTING) {
    // Before the gateway has proven its key and this PC is registered, its
    // peer may be anyone: nothing it asks is done.
    LOG_MAIN << "Error: Gateway request " << path << " refused in " << StateToString(state_)
             << ": the gateway has not proven its key and registered this PC yet";
    if (!presence)
      ReplyError(sequence, "not registered");
    return;
  }
  XmlBody xml(body);
  if (!xml.ok()) {
    LOG_MAIN << "Warning: Gateway request " << path << " is not XML: " << xml.error();
    ReplyError(sequence, "request msg error");
    return;
  }
  if (path == "/" + vesk_signaling_type_ + "/NotifySignaling" ||
      path == "/QuorviaSignaling/NotifySignaling") {
    HandleNotifySignaling(xml, sequence, path);
  } else if (path == "/Presence/UserInfo") {
  } else if (path == "/Presence/UserLogout") {
    HandleUserLogout(xml);
  } else {
    LOG_MAIN << "Request not implemented(" << path << ")";
    SendReply(sequence, "200", "OK");
  }
}

void PeerConnectionClient::HandleNotifySignaling(const XmlBody& xml,
                                                 int32_t sequence,
                                                 const std::string& path) {
  const std::string command = xml.Text("Command");
  if (command.empty())
    return ReplyError(sequence, "no command in notify signaling");
  // While logging out, only what ends something is taken: a viewer leaving
  // its room. Nothing new starts (no session, no game, no registration).
  if (state_ == State::STATE_DISCONNECTING && command != "LeaveRoom") {
    LOG_MAIN << "Warning: Gateway request " << OneLine(command) << " refused while logging out";
    return ReplyError(sequence, "logging out");
  }
  if (command == "AppData")
    return HandleAppData(xml, sequence);
  if (command == "StartGame") {
    const XmlElement* messages = Child(xml.root(), "Messages");
    const XmlElement* first = messages ? messages->FirstChildElement() : nullptr;
    const XmlElement* app = Child(first, "PlayAppId");
    if (app) {
      const std::string app_id = ElementText(app);
      LOG_MAIN << "Info: StartGame Received. appId:" << app_id;
      main_wnd_->NotifyEvent(kNotifyStartGameRequest, "appId", app_id);
    }
    SendReply(sequence, "200", "OK");
    return;
  }
  if (command == "ReRegisterUser") {
    if (state_ != STATE_DOING_AUTH_FAILOVER) {
      const int64_t now = NowMs();
      if (!reregister_request_clock_ || now - *reregister_request_clock_ > 25000) {
        reregister_request_clock_ = now;
        re_register_pending_ = true;
        main_wnd_->ClearConductors();
        SendRegisterUser();
      }
    }
    SendReply(sequence, "200", "OK");
    return;
  }
  HandleRoomCommand(command, xml, sequence, path);
}

void PeerConnectionClient::HandleRoomCommand(const std::string& command,
                                             const XmlBody& xml,
                                             int32_t sequence,
                                             const std::string& path) {
  const std::string room_id = xml.Text("RoomId");
  if (room_id.empty())
    return ReplyError(sequence, "no room id:" + command);
  std::shared_ptr<Conductor> c;
  for (const auto& candidate : main_wnd_->GetConductors()) {
    if (candidate->room().room_id_ == room_id) {
      c = candidate;
      break;
    }
  }
  if (!c)
    return ReplyError(sequence, "no room id matched:" + command);
  bool has_messages = false;
  std::vector<std::string> messages = xml.ChildTexts("Messages", &has_messages);

  if (command == "Answer" || command == "Offer" || command == "Candidate") {
    if (!has_messages)
      return ReplyError(sequence, "no messages in A/O/C");
    for (const std::string& text : messages)
      c->OnRTCMessage(text);
    SendReply(sequence, "200", "OK");
    return;
  }
  if (command == "UserJoin") {
    if (c->room().room_state_ != GRS_IN_ROOM)
      return ReplyError(sequence, "not able to join the room");
    device_alias_.clear();
    const XmlElement* list = Child(xml.root(), "Messages");
    for (const XmlElement* e = list ? list->FirstChildElement() : nullptr; e;
         e = e->NextSiblingElement()) {
      device_alias_ = platform::Utf16ToUtf8(
          CutUtf16(platform::Utf8ToUtf16(ElementText(Child(e, "DeviceAlias"))), 256));
      int32_t view_type = 0;
      if (!ParseDecimal(ElementText(Child(e, "ViewType")), &view_type))
        view_type = 0;
      c->set_view_type(view_type);
      LOG_MAIN << "view_type:" << ViewTypeToString(view_type);
    }
    c->room().room_state_ = GRS_PEER_CONNECT;
    SendReply(sequence, "200", "OK");
    return;
  }
  if (command == "LeaveRoom") {
    if (c->room().room_state_ < GRS_PEER_CONNECT && c->room().room_state_ != GRS_IN_ROOM)
      return ReplyError(sequence, "no room to leave");
    c->Close();
    c->room().room_state_ = GRS_IN_ROOM;
    // A reply still on its way for the join that was left is stale now.
    c->room().request_sequence_ = 0;
    SendReply(sequence, "200", "OK");
    return;
  }
  if (command == "GameCharacterInfo") {
    if (c->view_type() == VESK_VIEW_TYPE_MOBILE && c->room().room_state_ != GRS_IN_ROOM)
      return ReplyError(sequence, "not in room state");
    capture::CaptureInfo* info = c->capture_info();
    if (!info || capture::Load(info->status) != kCaptureFrameOk)
      return ReplyError(sequence, "capture error");
    if (!gamelink::RequestCharacterInfo(game_link_.game_link, c.get(), FileTimeNow()))
      return ReplyError(sequence, "not supported game type");
    SendReply(sequence, "200", "OK");
    return;
  }
  LOG_MAIN << "Command not implemented(" << OneLine(command) << " in " << path << ")";
  SendReply(sequence, "200", "OK");
}

void PeerConnectionClient::HandleUserLogout(const XmlBody& xml) {
  const std::string reason = xml.Text("Reason");
  if (reason.empty()) {
    LOG_MAIN << "Error: Presence/UserLogout message failed";
    return;
  }
  LOG_MAIN << "UserLogout reason::" << reason;
  main_wnd_->ClearLoginState();
  if (reason == "2") {
    LOG_MAIN << "AgentStatus, DOUBLE_LOGIN_KICK";
    logout_reason_ = kLogoutDoubleLogin;
    StopClient();
    SetPendingMessage(GetLocalizedText(kDoubleLoginTextId));
  } else if (reason == "0") {
    logout_reason_ = kLogoutElsewhere;
    StopClient();
    SetPendingMessage(GetLocalizedText(kLoggedOutTextId));
  } else {
    logout_reason_ = kLogoutByGateway;
    StopClient();
  }
}

void PeerConnectionClient::HandleAppData(const XmlBody& xml, int32_t sequence) {
  bool has_messages = false;
  std::vector<std::string> messages = xml.ChildTexts("Messages", &has_messages);
  if (!has_messages)
    return ReplyError(sequence, "no messages in appData");
  ViewerRequests& requests = GetViewerRequests();
  for (const std::string& text : messages) {
    Json::Value root;
    std::string errors;
    if (!platform::ParseJson(text, &root, &errors)) {
      LOG_MAIN << "Warning: HandleRequestMsg parsing error\n" << errors;
      continue;
    }
    if (!root.isObject() || !root["data"].isObject())
      continue;
    const Json::Value& data = root["data"];
    int32_t value = 0;
    if (data.isMember("resolution") && ReadInteger(data["resolution"], &value)) {
      LOG_MAIN << "resolution:" << value;
      if (value >= 1 && value <= 3)
        requests.resolution_level = value;
    }
    if (data.isMember("enable_audio_track") && ReadInteger(data["enable_audio_track"], &value)) {
      LOG_MAIN << "enable_audio_track:" << value;
      if (value == 0 || value == 1)
        requests.audio_track = value == 1;
    }
    if (data.isMember("enable_hardware_encoding") &&
        ReadInteger(data["enable_hardware_encoding"], &value)) {
      LOG_MAIN << "enable_hardware_encoding:" << value;
      if (value == 0 || value == 1)
        requests.hardware_encoding = value == 1;
    }
  }
  SendReply(sequence, "200", "OK");
}

// ---- relay to the viewers ----------------------------------------------------

bool PeerConnectionClient::SendToPeer(const std::string& command,
                                      int32_t context,
                                      const std::string& message,
                                      const std::string& room_id) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (state_ != State::STATE_CONNECTED)
    return false;
  // The message is a JSON text (descriptions, candidates), an XML fragment
  // built by the agent (status elements), or the local proxy's game-start
  // result. Only a flat list of text elements goes in as XML, and of the
  // proxy's text only the elements a result has; anything else goes in as
  // text, so no message can add elements of its own to the request.
  const bool fragment = IsFlatXmlFragment(message, [&command](std::string_view name) {
    return command != "GameStartResult" || name == "Code" || name == "PlayAppId";
  });
  std::string body = "<Request>\n<RoomId>" + XmlEscape(room_id) + "</RoomId>\n";
  body += "<UserId>" + XmlEscape(user_id_) + "</UserId>\n";
  body += "<Command>" + XmlEscape(command) + "</Command>\n";
  body += "<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<Messages type=\"array\">\n<Value>\n";
  body += fragment ? message : XmlEscape(message);
  body += "</Value>\n</Messages>\n</Request>\n";
  if (Settings().log_level > 1)
    LOG_MAIN << "PeerConnectionClient::SendToPeer(" << __LINE__ << ") command : " << Service()
             << " - SendMessage";
  return Request(Service(), "SendMessage", body, context);
}

void PeerConnectionClient::SendToPeer(const std::string& command,
                                      const std::string& json,
                                      const std::string& room_id) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  SendToPeer(command, 0, json, room_id);
}

void PeerConnectionClient::SendViewerCount(const std::string& room_group_id) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (!Settings().support_multi_room)
    return;
  ConductorList conductors = main_wnd_->GetConductors();
  int count = 0;
  for (const auto& c : conductors)
    count +=
        c->room().room_group_id_ == room_group_id && c->room().room_state_ == GRS_PEER_CONNECTED;
  const std::string text =
      "{\"command\":\"ViewerCount\", \"value\":\"" + std::to_string(count) + "\"}";
  for (const auto& c : conductors) {
    if (c->room().room_group_id_ == room_group_id)
      c->SendDataChannelMessage(text);
  }
}

// ---- log-data reports -------------------------------------------------------

void PeerConnectionClient::SendSetLogData(int32_t log_type,
                                          const std::string& game_client_id,
                                          const std::string& play_app_id,
                                          const std::string& room_id,
                                          const std::string& data) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (state_ != State::STATE_CONNECTED)
    return;
  std::string fragment;
  switch (log_type) {
    case 2:
      fragment = "<ErrorMsg>" + XmlEscape(data) + "</ErrorMsg>\n";
      break;
    case 3:
    case 5:
    case 6:
      fragment = "<ErrorCode>" + XmlEscape(data) + "</ErrorCode>\n";
      break;
    case 7:
    case 8:
    case 10:
      fragment = "<ExtraData>\n<DataNum1>" + XmlEscape(data) + "</DataNum1>\n</ExtraData>\n";
      break;
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
      fragment = data;  // an ExtraData fragment made by the agent from numbers
      break;
    case 15:
      if (login_.auto_login && *login_.auto_login) {
        fragment = "<ExtraData>\n<DataNum1>1</DataNum1>\n</ExtraData>\n";
      } else {
        fragment = std::string("<ExtraData>\n<DataNum1>0</DataNum1>\n<DataNum2>") +
                   (login_.cafe_ip && *login_.cafe_ip ? "1" : "0") + "</DataNum2>\n</ExtraData>\n";
      }
      break;
    default:
      break;
  }
  std::string body = "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<LogType>" + std::to_string(log_type) + "</LogType>\n";
  body += "<DeviceKey>" + XmlEscape(GetDeviceKey(GetMacAddressHex())) + "</DeviceKey>\n";
  body += "<OsVersion>" + XmlEscape(Settings().os_version_text) + "</OsVersion>\n";
  body += "<BuildVersion>" + XmlEscape(BuildStamp()) + "</BuildVersion>\n";
  body += "<GameClientId>" + XmlEscape(game_client_id) + "</GameClientId>\n";
  body += "<PlayAppId>" + XmlEscape(play_app_id) + "</PlayAppId>\n";
  body += "<RoomId>" + XmlEscape(room_id) + "</RoomId>\n";
  body += fragment + "</Request>\n";
  Request(Service(), "SetLogData", body, 0);
}

void PeerConnectionClient::SendStatsLog(Conductor* c) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  StatsSnapshot& s = c->stats_snapshot();
  ++s.report_count;
  if (s.encode_time_ms > 100.0 || s.packet_send_delay_ms > 100 || s.round_trip_time_ms > 30.0) {
    std::string text = "<ExtraData>\n";
    text += "<DataNum1>" + std::to_string(static_cast<int64_t>(s.encode_time_ms)) + "</DataNum1>\n";
    text += "<DataNum2>" + std::to_string(s.packet_send_delay_ms) + "</DataNum2>\n";
    text +=
        "<DataNum3>" + std::to_string(static_cast<int64_t>(s.round_trip_time_ms)) + "</DataNum3>\n";
    text += "<DataNum4>" + std::to_string(c->direct_connection() ? 1 : 0) + "</DataNum4>\n";
    text += "</ExtraData>\n";
    SendSetLogData(11, c->room().game_client_id_, c->room().play_app_id_, c->room().room_id_, text);
  }
  bool changed = false;
  if (s.frame_rate <= 14) {
    if (s.frame_rate == stats_frame_rate_ && stats_frame_rate_ != 0)
      ++stats_repeat_;
    else
      changed = s.frame_rate < stats_frame_rate_;
  }
  stats_frame_rate_ = stats_repeat_ <= 10 ? s.frame_rate : 0;
  if (stats_width_ == 0)
    stats_width_ = s.frame_width;
  if (stats_height_ == 0)
    stats_height_ = s.frame_height;
  if (s.frame_width != stats_width_ || s.frame_height != stats_height_) {
    stats_width_ = s.frame_width;
    stats_height_ = s.frame_height;
    changed = true;
  }
  const int32_t cls = s.quality_limitation_reason == "none"  ? 0
                      : s.quality_limitation_reason == "cpu" ? 1
                                                             : 2;
  if (cls != stats_class_) {
    stats_class_ = cls;
    changed = true;
  }
  if (!changed)
    return;
  std::string text = "<ExtraData>\n";
  text += "<DataNum1>" + std::to_string(s.frame_rate) + "</DataNum1>\n";
  text += "<DataNum2>" + std::to_string(s.frame_width) + "</DataNum2>\n";
  text += "<DataNum3>" + std::to_string(s.frame_height) + "</DataNum3>\n";
  text += "<DataNum4>" + std::to_string(cls) + "</DataNum4>\n";
  text += "<DataNum5>" + std::to_string(s.resolution_changes) + "</DataNum5>\n";
  text += "</ExtraData>\n";
  SendSetLogData(13, c->room().game_client_id_, c->room().play_app_id_, c->room().room_id_, text);
}

}  // namespace vesk

// The room commands of the signaling client and the handling of their
// replies.

#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "agent/conductor/conductor.h"
#include "agent/signaling/peer_connection_client.h"
#include "agent/signaling/xml_text.h"
#include "capture/common/capture_layout.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/utilities.h"
#include "rtc/base/ui_loop.h"

namespace vesk {
namespace {

constexpr int kMinimizedTextId = 23;
// Records that ask the game client for its server and character names.
constexpr uint32_t kGameMessageValueRequest = 0x10065;

std::string Num(int64_t value) {
  return std::to_string(value);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool PeerConnectionClient::RoomRequest(Conductor* c,
                                       const std::string& command,
                                       const std::string& body) {
  const bool ok = Request(Service(), command, body, c->room().conductor_id_);
  c->room().request_sequence_ = sequence_;  // the number the request just took
  return ok;
}

bool PeerConnectionClient::SendCreateRoomGroup(Conductor* c) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  AccountStrings account = AccountTexts(c->room().game_client_id_);
  std::string types;
  for (int type : Settings().support_room_types)
    types += "<Value>" + Num(type) + "</Value>\n";
  std::string body = "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<PlayAppId>" + XmlEscape(c->room().play_app_id_) + "</PlayAppId>\n";
  body += "<GameClientId>" + XmlEscape(c->room().game_client_id_) + "</GameClientId>\n";
  body += "<ClientLoginName>" + XmlEscape(account.login_name) + "</ClientLoginName>\n";
  body += "<ClientUserName>" + XmlEscape(account.user_name) + "</ClientUserName>\n";
  body += "<ClientAuthProviderCode>" + XmlEscape(account.auth_provider_code) +
          "</ClientAuthProviderCode>\n";
  body += "<Configure>\n<ViewportWidth>" + Num(c->room().viewport_width_) + "</ViewportWidth>\n";
  body +=
      "<ViewportHeight>" + Num(c->room().viewport_height_) + "</ViewportHeight>\n</Configure>\n";
  body += "<GameStartTime>" +
          Num(static_cast<int32_t>(static_cast<uint32_t>(c->room().game_start_time_))) +
          "</GameStartTime>\n";
  body += "<RoomTypes type=\"array\">\n" + types + "</RoomTypes>\n";
  body += "<ClientDisplayName>" + XmlEscape(account.display_name) + "</ClientDisplayName>\n";
  body += "</Request>\n";
  if (Settings().log_level > 1)
    LOG_MAIN << "PeerConnectionClient::SendCreateRoomGroup sendBody : " << body;
  return RoomRequest(c, "CreateRoomGroup", body);
}

bool PeerConnectionClient::SendAddRoom(Conductor* c) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  std::string body = "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<RoomGroupId>" + XmlEscape(c->room().room_group_id_) + "</RoomGroupId>\n";
  body += "<RoomType>" + Num(c->room().room_type_) + "</RoomType>\n</Request>\n";
  if (Settings().log_level > 1)
    LOG_MAIN << "PeerConnectionClient::SendAddRoom sendBody : " << body;
  return RoomRequest(c, "AddRoom", body);
}

bool PeerConnectionClient::SendJoin(Conductor* c) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  AccountStrings account = AccountTexts(c->room().game_client_id_);
  c->room().room_id_.clear();
  const uint32_t high = c->room().creation_time_[1];
  const uint32_t low = c->room().creation_time_[0];
  char start[32];
  std::snprintf(start, sizeof(start), "%d%03d", static_cast<int>(high % 100000),
                static_cast<int>(low / 10000000));
  std::string body = "<Request>\n<Configure>\n";
  body += "<ViewportWidth>" + Num(c->room().viewport_width_) + "</ViewportWidth>\n";
  body +=
      "<ViewportHeight>" + Num(c->room().viewport_height_) + "</ViewportHeight>\n</Configure>\n";
  body += "<UserId>" + XmlEscape(user_id_) + "</UserId>\n";
  body += "<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<RoomType>" + Num(c->room().room_type_) + "</RoomType>\n";
  body += "<GameClientId>" + XmlEscape(c->room().game_client_id_) + "</GameClientId>\n";
  body += "<PlayAppId>" + XmlEscape(c->room().play_app_id_) + "</PlayAppId>\n";
  body += "<CreateType>1</CreateType>\n";
  body += "<GameStartTime>" + std::string(start) + "</GameStartTime>\n";
  body += "<GameStartTimeUTC>" + Num(static_cast<int32_t>(UnixNow())) + "</GameStartTimeUTC>\n";
  body += "<ClientLoginName>" + XmlEscape(account.login_name) + "</ClientLoginName>\n";
  body += "<ClientUserName>" + XmlEscape(account.user_name) + "</ClientUserName>\n";
  body += "<ClientAuthProviderCode>" + XmlEscape(account.auth_provider_code) +
          "</ClientAuthProviderCode>\n";
  body += "<ClientDisplayName>" + XmlEscape(account.display_name) + "</ClientDisplayName>\n";
  body += "</Request>\n";
  LOG_MAIN << "PeerConnectionClient::SendJoin(" << __LINE__ << ") command : " << Service()
           << " - Join";
  if (Settings().log_level > 1)
    LOG_MAIN << "PeerConnectionClient::SendJoin sendBody : " << body;
  return RoomRequest(c, "Join", body);
}

bool PeerConnectionClient::SendGetIceServers(Conductor* c) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  std::string body =
      "<Request>\n<RoomId>" + XmlEscape(c->room().room_id_) +
      "</RoomId>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n</Request>\n";
  return RoomRequest(c, "GetIceServers", body);
}

bool PeerConnectionClient::SendLeave(Conductor* c) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  std::string body = "<Request>\n<RoomId>" + XmlEscape(c->room().room_id_) + "</RoomId>\n";
  body += "<UserId>" + XmlEscape(user_id_) + "</UserId>\n";
  body += "<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<ReasonCode>" + Num(c->room().leave_reason_) + "</ReasonCode>\n</Request>\n";
  c->room().room_id_.clear();
  c->room().leave_reason_ = LRR_AGENT_STOP_CLIENT;
  LOG_MAIN << "PeerConnectionClient::SendLeave(" << __LINE__ << ") command : " << Service()
           << " - LeaveRoom";
  return RoomRequest(c, "LeaveRoom", body);
}

bool PeerConnectionClient::SendRemoveRoom(Conductor* c) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  std::string body = "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<RoomId>" + XmlEscape(c->room().room_id_) + "</RoomId>\n";
  body += "<ReasonCode>" + Num(c->room().leave_reason_) + "</ReasonCode>\n</Request>\n";
  c->room().room_id_.clear();
  c->room().leave_reason_ = LRR_AGENT_STOP_CLIENT;
  return RoomRequest(c, "RemoveRoom", body);
}

bool PeerConnectionClient::SendDeleteRoomGroup(Conductor* c) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  std::string body = "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  body += "<RoomGroupId>" + XmlEscape(c->room().room_group_id_) + "</RoomGroupId>\n";
  body += "<ReasonCode>" + Num(c->room().leave_reason_) + "</ReasonCode>\n</Request>\n";
  const std::string group = c->room().room_group_id_;
  const bool ok = RoomRequest(c, "DeleteRoomGroup", body);
  // Every room of the group waits for this one reply.
  ConductorList conductors = main_wnd_->GetConductors();
  for (const auto& other : conductors) {
    if (other->room().room_group_id_ != group)
      continue;
    other->Close();
    other->room().room_id_.clear();
    other->room().leave_reason_ = LRR_AGENT_STOP_CLIENT;
    other->room().room_state_ = GRS_LEAVING_ROOMGROUP;
    other->room().request_sequence_ = c->room().request_sequence_;
  }
  return ok;
}

void PeerConnectionClient::SendUpdateRoom(uint32_t game_pid) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (state_ != State::STATE_CONNECTED)
    return;
  ConductorList conductors = main_wnd_->GetConductors();
  for (const auto& c : conductors) {
    const std::string& server = c->character_texts_[Conductor::kServerName];
    const std::string& character = c->character_texts_[Conductor::kCharacterName];
    if (c->room().game_pid_ != game_pid || server.empty() || character.empty())
      continue;
    if (Settings().support_multi_room) {
      c->room().game_info_changed_ = true;
      return;
    }
    std::string body = "<Request>\n<RoomId>" + XmlEscape(c->room().room_id_) + "</RoomId>";
    body += "<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n<GameInfo>\n";
    body += "<ServerName>" + XmlEscape(server) + "</ServerName>\n";
    body += "<CharacterName>" + XmlEscape(character) + "</CharacterName>\n";
    body += "</GameInfo>\n</Request>\n";
    Request(Service(), "UpdateRoom", body, c->room().conductor_id_);
  }
}

void PeerConnectionClient::SendToRoomDataChannel(const std::string& room_group_id,
                                                 const std::string& text) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  ConductorList conductors = main_wnd_->GetConductors();
  for (const auto& c : conductors) {
    if (c->room().room_group_id_ == room_group_id)
      c->SendDataChannelMessage(text);
  }
}

// ---- replies ------------------------------------------------------------------

std::shared_ptr<Conductor> PeerConnectionClient::FindConductor(int32_t conductor_id) {
  for (const auto& c : main_wnd_->GetConductors()) {
    if (c->room().conductor_id_ == conductor_id)
      return c;
  }
  return nullptr;
}

std::shared_ptr<Conductor> PeerConnectionClient::RoomOfReply(const Transaction& request,
                                                             int32_t sequence) {
  std::shared_ptr<Conductor> c = FindConductor(request.context);
  if (!c) {
    // Released meanwhile (the game ended, a registration made the rooms
    // anew): nothing for the user to see.
    LOG_MAIN << "Warning: Reply to " << request.command << " (" << sequence
             << ") for a room that no longer exists; ignored";
    return nullptr;
  }
  if (c->room().request_sequence_ != sequence) {
    // A reply to an earlier request of the room, e.g. of a viewer's join that
    // was left before its ICE servers came: the room has moved on.
    LOG_MAIN << "Warning: Reply to " << request.command << " (" << sequence
             << ") answers an earlier request of room " << c->room().room_id_ << " (now "
             << c->room().request_sequence_ << ", " << GameRoomStateToString(c->room().room_state_)
             << "); ignored";
    return nullptr;
  }
  return c;
}

void PeerConnectionClient::StateMismatch(const std::shared_ptr<Conductor>& c, int check) {
  const std::string text = "System state mismatched " + std::to_string(check);
  // A late reply for a room that is being left changes nothing: the leave
  // goes on.
  switch (c->room().room_state_) {
    case GRS_LEAVE_ROOM:
    case GRS_LEAVING_ROOM:
    case GRS_LEAVE_ROOMGROUP:
    case GRS_LEAVING_ROOMGROUP:
    case GRS_INIT:
      LOG_MAIN << "Warning: Late reply ignored (" << text << ", "
               << GameRoomStateToString(c->room().room_state_) << ")";
      return;
    default:
      break;
  }
  if (check == 2388)
    LOG_MAIN << text;
  else
    SetPendingMessage(platform::Utf8ToUtf16(text));
  RoomFailed(c.get());
}

void PeerConnectionClient::RoomFailed(Conductor* c) {
  RoomRecord& room = c->room();
  room.room_state_ = GRS_ERROR;
  if (!room.room_id_.empty()) {
    LeaveError(c);
    return;
  }
  if (room.failed_makes_ < 30)
    ++room.failed_makes_;
  int64_t pause = kFirstRemakePauseMs;
  for (int32_t i = 1; i < room.failed_makes_ && pause < kLongestRemakePauseMs; ++i)
    pause *= 2;
  pause = std::min(pause, kLongestRemakePauseMs);
  room.remake_at_ms_ = NowMs() + pause;
  LOG_MAIN << "Room of " << EnumToString(room.game_key_) << " not made (" << room.failed_makes_
           << " in a row); made again in " << pause / 1000 << " s";
}

void PeerConnectionClient::NoticeOnce(Conductor* c) {
  if (c->room().failure_shown_) {
    LOG_MAIN << "The user was told of this room's failure already";
    return;
  }
  c->room().failure_shown_ = true;
  main_wnd_->ShowNotice(u"", false, {});
}

void PeerConnectionClient::RunGameStartSteps(Conductor* c) {
  SendToGame(c, {{kGameMessageValueRequest, 0, std::string("server_name"), 0},
                 {kGameMessageValueRequest, 1, std::string("character_name"), 0}});
  SendToPeer("GameStarted", 0, "<PlayAppId>" + XmlEscape(c->room().play_app_id_) + "</PlayAppId>\n",
             "");
}

void PeerConnectionClient::OnRoomError(const std::shared_ptr<Conductor>& c,
                                       const char* prefix,
                                       std::optional<int64_t>* clock,
                                       int32_t code,
                                       const std::string& text,
                                       const XmlBody& xml) {
  const int32_t number = xml.ErrorNumber();
  LOG_MAIN << prefix << code << " " << xml.error() << text << ", ErrorCode:" << number;
  if (number == 25796) {
    ReRegisterOnce(clock);
    return;
  }
  if (number != 25721) {
    LOG_MAIN << "Making room failed " << code;
    NoticeOnce(c.get());
  }
  RoomFailed(c.get());
}

void PeerConnectionClient::OnCreateRoomGroup(const std::shared_ptr<Conductor>& c,
                                             int32_t code,
                                             const std::string& text,
                                             const XmlBody& xml) {
  if (c->room().room_state_ != GRS_MAKING_ROOMGROUP &&
      c->room().room_state_ != GRS_LEAVE_ROOMGROUP && c->room().room_state_ != GRS_LEAVE_ROOM)
    return StateMismatch(c, 2243);
  if (code != 200)
    return OnRoomError(c, "CreateRoomGroup:ResponseCode error: ", &reregister_group_clock_, code,
                       text, xml);
  if (xml.Has("RoomGroupId"))
    c->room().room_group_id_ = xml.Text("RoomGroupId");
  if (c->room().room_group_id_.empty()) {
    LOG_MAIN << "No room group id " << code;
    RoomFailed(c.get());
    return;
  }
  LOG_MAIN << "Room Group made: " << EnumToString(c->room().game_key_) << " "
           << rtc::GetCurrentThreadId();
  c->room().ForgetFailures();
  // One room per room type the request offered: each room is a Conductor
  // with its own mappings, so the reply decides no more than that.
  const std::vector<int>& offered = Settings().support_room_types;
  std::set<int32_t> taken;
  bool first = true;
  const XmlElement* rooms = Child(xml.root(), "Rooms");
  for (const XmlElement* e = rooms ? rooms->FirstChildElement("Value") : nullptr; e;
       e = e->NextSiblingElement()) {
    const std::string room_id = ElementText(Child(e, "RoomId"));
    int32_t room_type = -1;
    if (!ParseDecimal(ElementText(Child(e, "RoomType")), &room_type))
      room_type = -1;
    if (room_id.empty() || room_type == -1)
      continue;
    if (std::find(offered.begin(), offered.end(), room_type) == offered.end() ||
        !taken.insert(room_type).second) {
      LOG_MAIN << "Warning: CreateRoomGroup reply: room " << room_id << " of type " << room_type
               << " refused ("
               << (taken.count(room_type) ? "a second room of its type" : "not offered") << ")";
      continue;
    }
    if (first) {
      c->room().room_id_ = room_id;
      c->room().room_type_ = static_cast<VESK_ROOM_TYPE>(room_type);
      first = false;
    } else {
      main_wnd_->MakeConductor(c.get(), room_id, room_type);
    }
  }
  if (c->room().room_state_ == GRS_LEAVE_ROOMGROUP || c->room().room_state_ == GRS_LEAVE_ROOM)
    return;
  c->room().room_state_ = GRS_IN_ROOM;
  RunGameStartSteps(c.get());
}

void PeerConnectionClient::OnJoin(const std::shared_ptr<Conductor>& c,
                                  int32_t code,
                                  const std::string& text,
                                  const XmlBody& xml) {
  if (c->room().room_state_ != GRS_MAKING_ROOM && c->room().room_state_ != GRS_LEAVE_ROOM)
    return StateMismatch(c, 2150);
  if (code != 200)
    return OnRoomError(c, "Join:ResponseCode error: ", &reregister_room_clock_, code, text, xml);
  if (xml.Has("RoomId"))
    c->room().room_id_ = xml.Text("RoomId");
  if (c->room().room_id_.empty()) {
    LOG_MAIN << "No room id " << code;
    NoticeOnce(c.get());
    RoomFailed(c.get());
    return;
  }
  LOG_MAIN << "Room made: " << EnumToString(c->room().game_key_) << " "
           << rtc::GetCurrentThreadId();
  c->room().ForgetFailures();
  if (c->room().room_state_ == GRS_LEAVE_ROOM)
    return;
  c->room().room_state_ = GRS_IN_ROOM;
  RunGameStartSteps(c.get());
}

void PeerConnectionClient::OnGetIceServers(const std::shared_ptr<Conductor>& c,
                                           int32_t code,
                                           const std::string& text,
                                           const XmlBody& xml) {
  // Only a room still setting up its viewer takes the servers: a room whose
  // viewer left meanwhile (back in GRS_IN_ROOM) or that is being left gets
  // no peer connection, and the leave goes on.
  if (c->room().room_state_ == GRS_IN_ROOM || c->room().room_state_ == GRS_LEAVE_ROOM) {
    LOG_MAIN << "Warning: ICE servers for a room that no longer waits for them ("
             << GameRoomStateToString(c->room().room_state_) << ")";
    return;
  }
  if (c->room().room_state_ != GRS_PEER_CONNECTING)
    return StateMismatch(c, 2061);
  if (code != 200) {
    LOG_MAIN << "Getting ice servers failed. response code[" << code << "], desc[" << xml.error()
             << "], response str[" << text << "]";
    main_wnd_->ShowNotice(u"", false, {});
    RoomFailed(c.get());
    return;
  }
  const std::string servers = xml.Text("IceServers");
  if (servers.empty()) {
    LOG_MAIN << "Ice server is null " << code;
    main_wnd_->ShowNotice(u"", false, {});
    RoomFailed(c.get());
    return;
  }
  const GlobalCode result = c->InitRTC(servers);
  if (result == EINITRTC_OK) {
    LOG_MAIN << "RTC Init OK: " << EnumToString(c->room().game_key_);
    c->CreateOffer();
    return;
  }
  if (result == EINITRTC_WINDOW_MINIMIZED) {
    const std::u16string minimized = GetLocalizedText(kMinimizedTextId);
    LOG_MAIN << platform::Utf16ToUtf8(minimized);
    main_wnd_->ShowNotice(minimized, true, {});
  } else {
    LOG_MAIN << "Failed to initialize PeerConnection " << result;
    main_wnd_->ShowNotice(u"", false, {});
  }
  c->Close();
  c->room().room_state_ = GRS_IN_ROOM;
  std::string fragment;
  if (result == EINITRTC_LOCK_SCREEN)
    fragment = "<LockScreen>true</LockScreen>\n";
  else if (result == EINITRTC_WINDOW_NOT_EXIST)
    fragment = "<WindowNotExist>true</WindowNotExist>\n";
  else if (result == EINITRTC_WINDOW_MINIMIZED)
    fragment = "<WindowMinimized>true</WindowMinimized>\n";
  fragment += "<ErrorCode>" + std::to_string(result) + "</ErrorCode>\n";
  if (Settings().log_level > 1)
    LOG_MAIN << "InitRTC errorcode = " << EnumToString(result);
  SendToPeer("AgentStatus", 0, fragment, c->room().room_id_);
}

void PeerConnectionClient::OnLeaveRoom(const std::shared_ptr<Conductor>& c) {
  if (c->room().room_state_ != GRS_LEAVING_ROOM)
    return StateMismatch(c, 2369);
  c->room().room_state_ = GRS_INIT;
}

void PeerConnectionClient::OnDeleteRoomGroup(const std::shared_ptr<Conductor>& c) {
  if (c->room().room_state_ != GRS_LEAVING_ROOMGROUP)
    return StateMismatch(c, 2388);
  const std::string group = c->room().room_group_id_;
  for (const auto& other : main_wnd_->GetConductors()) {
    if (other->room().room_group_id_ == group) {
      other->room().room_group_id_.clear();
      other->room().room_state_ = GRS_INIT;
    }
  }
}

}  // namespace vesk

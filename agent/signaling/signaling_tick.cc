// The signaling client's 300 ms tick: keep-alive, game scan, account
// details, periodic reports, the rooms' state steps and the way out.

#include "agent/conductor/conductor.h"
#include "agent/gamelink/character_info.h"
#include "agent/signaling/peer_connection_client.h"
#include "agent/signaling/signaling_text.h"
#include "agent/signaling/xml_text.h"
#include "capture/common/capture_layout.h"
#include "common/src/config_values.h"
#include "common/src/game_key.h"
#include "common/src/logger.h"
#include "rtc/base/ui_loop.h"

namespace vesk {
namespace {

constexpr int64_t kStatsPeriodMs = 10000;
constexpr int64_t kReportPeriodMs = 12LL * 3600 * 1000;
constexpr int64_t kPingPeriodMs = 25000;
constexpr int64_t kScanPeriodMs = 2000;
constexpr int64_t kAttemptPeriodMs = 3000;
// A GetUserInfo without answer is asked again after this long.
constexpr int64_t kUserInfoRetryMs = 30000;
// Any other request without reply is forgotten after this long.
constexpr int64_t kForgetReplyMs = 60000;
constexpr int32_t kMaxAttempts = 60;
constexpr uint32_t kCaptureReady = 12100;
constexpr uint32_t kCaptureFrameOk = 13001;
constexpr uint32_t kGameMessageRestoreWindow = 0x10070;

// A gate fires when never set or more than `period` ago; firing sets it.
bool Fire(std::optional<int64_t>* clock, int64_t now, int64_t period) {
  if (*clock && now - **clock <= period)
    return false;
  *clock = now;
  return true;
}

bool IsPending(GameRoomState state) {
  switch (state) {
    case GRS_MAKING_ROOMGROUP:
    case GRS_MAKING_ROOM:
    case GRS_IN_ROOM:
    case GRS_LEAVE_ROOMGROUP:
    case GRS_LEAVING_ROOMGROUP:
    case GRS_LEAVE_ROOM:
    case GRS_LEAVING_ROOM:
    case GRS_PEER_CONNECTING:
    case GRS_PEER_CONNECTED:
      return true;
    default:
      return false;
  }
}

std::string RoomLine(const char* prefix, const Conductor& c) {
  std::string line = prefix;
  line += GameTypeToString(GameTypeFromKey(c.room().game_key_));
  line += ", GameKey: " + EnumToString(c.room().game_key_);
  line += ", RoomId: " + c.room().room_id_;
  line += ", RetryCount: " + std::to_string(c.room().retry_count_);
  return line;
}

}  // namespace

std::string BuildUnregisterUserBody(int32_t logout_reason) {
  std::string body = "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
  if (logout_reason == kLogoutDoubleLogin || logout_reason == kLogoutByUser) {
    body += "<ReasonCode>" + std::string(logout_reason == kLogoutDoubleLogin ? "2010" : "2011") +
            "</ReasonCode>";
  }
  return body + "</Request>\n";
}

void PeerConnectionClient::OnMessage(rtc::Message* msg) {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (msg->message_id == kLoginDeadlineMessage) {
    if (state_ >= STATE_CONNECTING && state_ <= STATE_DOING_AUTH_FAILOVER) {
      LOG_MAIN << "Error: The gateway login did not finish within " << login_deadline_ms_ << " ms ("
               << StateToString(state_) << ")";
      if (state_ == STATE_CONNECTING || state_ == STATE_CONNECTING_FAILOVER) {
        // No socket event will come: end the attempt here.
        if (socket_)
          socket_->Close();
        ++connection_generation_;
      }
      StopClient();
    }
    return;
  }
  if (msg->message_id != kTickMessage)
    return;
  tick_scheduled_ = false;
  if (state_ != State::STATE_CONNECTED && state_ != State::STATE_DISCONNECTING)
    return;
  RunTickPass();
  if (state_ == State::STATE_CONNECTED || state_ == State::STATE_DISCONNECTING) {
    thread_->PostDelayed(RTC_FROM_HERE, kTickPeriodMs, this, kTickMessage);
    tick_scheduled_ = true;
  }
}

void PeerConnectionClient::RunTickPass() {
  RTC_DCHECK_RUN_ON(&sequence_checker_);
  if (state_ != State::STATE_CONNECTED && state_ != State::STATE_DISCONNECTING)
    return;
  const int64_t now = NowMs();
  const bool disconnecting = state_ == State::STATE_DISCONNECTING;
  CheckDeadlines(now);
  if (state_ != State::STATE_CONNECTED && state_ != State::STATE_DISCONNECTING)
    return;

  const bool stats_due = Settings().is_stat_out && Fire(&stats_clock_, now, kStatsPeriodMs);
  if (report_clock_ && now - *report_clock_ > kReportPeriodMs) {
    SendPeriodicReports();
    report_clock_ = now;
  } else if (!report_clock_) {
    report_clock_ = now;
  }
  if (Fire(&ping_clock_, now, kPingPeriodMs))
    Request("Sts", "Ping", "", 0, false);

  if (!disconnecting) {
    if (Fire(&scan_clock_, now, kScanPeriodMs))
      main_wnd_->UpdateGames();
    for (auto& [key, account] : main_wnd_->GetAccounts()) {
      // An answer is not asked for again (even one naming no login name); a
      // question that got none is asked again, at most every 30 s.
      if (user_info_answered_.count(key))
        continue;
      auto asked = user_info_asked_.find(key);
      if (asked != user_info_asked_.end()) {
        if (now - asked->second <= kUserInfoRetryMs)
          continue;
        if (account.email == "xxx")
          account.email.clear();
      }
      if (account.email.empty()) {
        account.email = "xxx";
        SendGetUserInfo(key);
      }
    }
  }

  bool pending = false;
  // The walk goes over a copy: replies and the scan may change the list.
  ConductorList conductors = main_wnd_->GetConductors();
  for (const auto& c : conductors) {
    TickRoom(c, disconnecting, &pending, now);
    if (state_ != State::STATE_CONNECTED && state_ != State::STATE_DISCONNECTING)
      return;
    if (!disconnecting)
      WatchRoom(c.get(), stats_due);
  }
  if (disconnecting && !pending && state_ == State::STATE_DISCONNECTING)
    SendUnregister();
}

void PeerConnectionClient::SendPeriodicReports() {
  int enabled = 0;
  bool own = false;
  for (const auto& [key, account] : main_wnd_->GetAccounts()) {
    enabled += account.enabled ? 1 : 0;
    own = own || key == user_id_;
  }
  if (!own)
    ++enabled;
  SendSetLogData(10, user_id_, "", "", std::to_string(enabled));
  SendSetLogData(15, user_id_, "", "", "");
}

void PeerConnectionClient::SendUnregister() {
  if (unregister_sent_ms_)
    return;  // once per disconnect; the deadline closes the link
  LOG_MAIN << "UnregisterUser!";
  unregister_sent_ms_ = NowMs();
  Request(Service(), "UnregisterUser", BuildUnregisterUserBody(logout_reason_), 0);
  if (logout_reason_ != kLogoutNone)
    SendLogoutMyClient();
}

void PeerConnectionClient::CheckDeadlines(int64_t now) {
  if (state_ == State::STATE_DISCONNECTING && unregister_sent_ms_ &&
      now - *unregister_sent_ms_ > kUnregisterDeadlineMs) {
    LOG_MAIN << "Warning: No UnregisterUser reply within " << kUnregisterDeadlineMs / 1000
             << " s; closing the gateway connection";
    OnUnregisterUser();
    return;
  }
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    const Transaction& t = it->second;
    const int64_t age = now - t.sent_ms;
    const bool room_request = t.context != 0 && t.service == vesk_signaling_type_ &&
                              t.command != "SendMessage" && t.command != "UpdateRoom" &&
                              t.command != "UpdateRoomGroup" && t.command != "GetIceServers";
    if (room_request && age > kReplyDeadlineMs) {
      // Forgotten here; the room's step below finds its request gone.
      std::shared_ptr<Conductor> c = FindConductor(t.context);
      LOG_MAIN << "Warning: No reply to " << t.command << " within " << kReplyDeadlineMs / 1000
               << " s"
               << (c ? ", room " + GameRoomStateToString(c->room().room_state_) : std::string());
      it = transactions_.erase(it);
      continue;
    }
    if (age > kForgetReplyMs && t.command != "UnregisterUser") {
      it = transactions_.erase(it);
      continue;
    }
    ++it;
  }
}

bool PeerConnectionClient::RequestInFlight(const Conductor& c) const {
  return transactions_.count(c.room().request_sequence_) != 0;
}

void PeerConnectionClient::ResolveLostRequest(Conductor* c, int64_t now) {
  RoomRecord& room = c->room();
  LOG_MAIN << "Warning: Room " << room.room_id_ << " in " << GameRoomStateToString(room.room_state_)
           << " has no request in flight any more (lost with its connection or past its "
              "deadline)";
  switch (room.room_state_) {
    case GRS_MAKING_ROOMGROUP:
      room.room_state_ = GRS_MAKE_ROOMGROUP;  // tried again after the attempt period
      room.last_try_time_ = static_cast<uint64_t>(now);
      break;
    case GRS_MAKING_ROOM:
      room.room_state_ = GRS_MAKE_ROOM;
      room.last_try_time_ = static_cast<uint64_t>(now);
      break;
    case GRS_LEAVING_ROOM:
      room.room_state_ = GRS_INIT;
      break;
    case GRS_LEAVING_ROOMGROUP:
      room.room_state_ = GRS_INIT;
      room.room_group_id_.clear();
      break;
    default:
      break;
  }
  room.request_sequence_ = 0;
}

void PeerConnectionClient::TickRoom(const std::shared_ptr<Conductor>& c,
                                    bool disconnecting,
                                    bool* pending,
                                    int64_t now) {
  const GameRoomState state = c->room().room_state_;
  if (IsPending(state))
    *pending = true;
  switch (state) {
    case GRS_MAKING_ROOMGROUP:
    case GRS_MAKING_ROOM:
    case GRS_LEAVING_ROOMGROUP:
    case GRS_LEAVING_ROOM:
      // The state waits for a reply: its request must still be on the way.
      if (!RequestInFlight(*c))
        ResolveLostRequest(c.get(), now);
      break;
    case GRS_MAKE_ROOMGROUP:
      if (!disconnecting)
        TryMakeRoom(c.get(), true, now);
      break;
    case GRS_MAKE_ROOM:
      if (!disconnecting)
        TryMakeRoom(c.get(), false, now);
      break;
    case GRS_IN_ROOM:
    case GRS_PEER_CONNECTED:
      if (disconnecting) {
        LOG_MAIN << RoomLine("[State::STATE_DISCONNECTING] GameType: ", *c);
        c->Close();
        c->room().room_state_ = GRS_INIT;
      }
      break;
    case GRS_LEAVE_ROOMGROUP:
      LOG_MAIN << RoomLine("[GRS_LEAVE_ROOMGROUP] GameType: ", *c);
      SendDeleteRoomGroup(c.get());
      break;
    case GRS_LEAVE_ROOM:
      LOG_MAIN << RoomLine("[GRS_LEAVE_ROOM] GameType: ", *c)
               << ", Reason: " << LeaveRoomReasonToString(c->room().leave_reason_);
      c->Close();
      if (Settings().support_multi_room)
        SendRemoveRoom(c.get());
      else
        SendLeave(c.get());
      c->room().room_state_ = GRS_LEAVING_ROOM;
      break;
    case GRS_PEER_CONNECT:
      if (!disconnecting) {
        LOG_MAIN << RoomLine("[GRS_PEER_CONNECT] GameType: ", *c);
        SendGetIceServers(c.get());
        c->room().room_state_ = GRS_PEER_CONNECTING;
        c->room().last_try_time_ = static_cast<uint64_t>(now);
      }
      break;
    case GRS_PEER_CONNECTING:
      if (now - static_cast<int64_t>(c->room().last_try_time_) > ice_timeout_ms_) {
        c->room().room_state_ = GRS_LEAVE_ROOM;
        c->room().leave_reason_ = LRR_WEBRTC_TIMEOUT;
      }
      break;
    case GRS_ERROR:
      if (!disconnecting && now >= c->room().remake_at_ms_)
        LeaveError(c.get());
      break;
    default:
      break;
  }
}

void PeerConnectionClient::LeaveError(Conductor* c) {
  RoomRecord& room = c->room();
  if (!room.room_id_.empty()) {
    // The room is there at the gateway; only its viewer's session failed.
    c->Close();
    room.room_state_ = GRS_IN_ROOM;
    room.request_sequence_ = 0;  // what that session still gets answered is stale
    LOG_MAIN << RoomLine("[GRS_ERROR] GameType: ", *c) << ", waits for the next viewer";
    return;
  }
  // Never made: a room of a group that exists is added to it again, so a
  // group is never made twice.
  const bool group = Settings().support_multi_room && room.room_group_id_.empty();
  room.room_state_ = group ? GRS_MAKE_ROOMGROUP : GRS_MAKE_ROOM;
  room.last_try_time_ = 0;  // tried on the next pass
  // A game whose capture never got ready is looked at once a try: it gets
  // its room as soon as it shows frames.
  if (room.capture_gave_up_)
    room.retry_count_ = kMaxAttempts - 1;
  LOG_MAIN << RoomLine("[GRS_ERROR] GameType: ", *c) << ", made again ("
           << GameRoomStateToString(room.room_state_) << ")";
}

void PeerConnectionClient::TryMakeRoom(Conductor* c, bool group, int64_t now) {
  if (c->room().last_try_time_ != 0 &&
      now - static_cast<int64_t>(c->room().last_try_time_) < kAttemptPeriodMs)
    return;
  AccountMap& accounts = main_wnd_->GetAccounts();
  auto account = accounts.find(c->room().game_client_id_);
  if (account == accounts.end() || !account->second.enabled)
    return;
  // The account's details must be there: asked and answered (the answer may
  // name no login name), or known already.
  const std::string& email = account->second.email;
  if (!user_info_answered_.count(account->first) && (email.empty() || email == "xxx"))
    return;
  const char* prefix = group ? "[GRS_MAKE_ROOMGROUP] GameType: " : "[GRS_MAKE_ROOM] GameType: ";
  LOG_MAIN << RoomLine(prefix, *c) << " " << rtc::GetCurrentThreadId();
  capture::CaptureInfo* info = c->capture_info();
  const uint32_t status = info ? capture::Load(info->status) : 0;
  // The user and the service hear of it once; a game that stays not ready
  // is only looked at again, at the pace of the remakes.
  auto give_up = [&](int32_t log_type, const std::string& text) {
    NoticeOnce(c);
    if (!c->room().capture_gave_up_)
      SendSetLogData(log_type, c->room().game_client_id_, c->room().play_app_id_,
                     c->room().room_id_, text);
    c->room().retry_count_ = 0;
    c->room().capture_gave_up_ = true;
    RoomFailed(c);
  };
  if (info && status >= kCaptureReady) {
    const uint32_t present = capture::Load(info->present_tick);
    const uint16_t width = capture::Load(info->width);
    const uint16_t height = capture::Load(info->height);
    if (present != 0 && width != 0 && height != 0) {
      if (status == kCaptureReady)
        capture::Store(info->status, kCaptureFrameOk);
      c->room().viewport_width_ = width;
      c->room().viewport_height_ = height;
      c->room().retry_count_ = 0;
      if (group) {
        SendCreateRoomGroup(c);
        c->room().room_state_ = GRS_MAKING_ROOMGROUP;
      } else {
        if (Settings().support_multi_room)
          SendAddRoom(c);
        else
          SendJoin(c);
        c->room().room_state_ = GRS_MAKING_ROOM;
      }
      return;
    }
    c->room().last_try_time_ = static_cast<uint64_t>(now);
    LOG_MAIN << "PeerConnectionClient::OnMessage(signaling_tick.cc," << (group ? 584 : 659)
             << "): Capture not starting," << present << "," << width << "," << height;
    // Asked first: the next look (also one after giving up) finds the
    // game's presents.
    capture::Store(info->probe, 1u);
    if (++c->room().retry_count_ >= kMaxAttempts)
      return give_up(4, "");
    // The game's window is brought back while the first attempts last, not
    // on every later look.
    if (!c->room().capture_gave_up_ &&
        (c->room().loader_version_ == 3 || c->room().loader_version_ == 4) &&
        c->CheckGameWindow() == EINITRTC_WINDOW_MINIMIZED)
      SendToGame(c, {{kGameMessageRestoreWindow, 0, std::nullopt, 0}});
    return;
  }
  c->room().last_try_time_ = static_cast<uint64_t>(now);
  LOG_MAIN << "PeerConnectionClient::OnMessage(signaling_tick.cc," << (group ? 561 : 633)
           << "): Game not responding(" << status << ")";
  if (++c->room().retry_count_ >= kMaxAttempts)
    give_up(3, std::to_string(status));
}

void PeerConnectionClient::WatchRoom(Conductor* c, bool stats_due) {
  if (c->room().room_state_ == GRS_PEER_CONNECTED) {
    if (stats_due)
      c->RequestStats();
    const GlobalCode status = c->GetCaptureStatus();
    if (status != ECSR_OK) {
      LOG_MAIN << "Capture stopped " << status;
      main_wnd_->ShowNotice(u"", false, {});
      c->room().room_state_ = GRS_LEAVE_ROOM;
      c->room().leave_reason_ = LRR_INIT_CAPTURE_FAIL;
      if (Settings().log_level > 1)
        LOG_MAIN << "Capture stopped reason = " << EnumToString(status);
      SendToPeer("AgentStatus", 0, "<ErrorCode>" + std::to_string(status) + "</ErrorCode>\n",
                 c->room().room_id_);
    }
  }
  if (c->room().room_state_ != GRS_IN_ROOM && c->room().room_state_ != GRS_PEER_CONNECTED)
    return;
  if (game_link_.read_game_records)
    game_link_.read_game_records(c);
  capture::CaptureInfo* info = c->capture_info();
  if (info) {
    const uint32_t present = capture::Load(info->present_tick);
    const int32_t width = capture::Load(info->width);
    const int32_t height = capture::Load(info->height);
    const bool moved = present != c->room().last_present_tick_;
    if (moved) {
      capture::Store(info->probe, 1u);
      c->room().last_present_tick_ = present;
    }
    const bool resized =
        width != 0 && height != 0 &&
        (width != c->room().viewport_width_ || height != c->room().viewport_height_);
    auto viewport_status = [&](Conductor* room) {
      std::string body = "<Request>\n<UserId>" + XmlEscape(user_id_) + "</UserId>\n";
      body += "<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
      body += "<Command>AgentStatus</Command>\n<Messages type=\"array\">\n<Value>\n";
      body +=
          "<ViewportWidth>" + std::to_string(room->room().viewport_width_) + "</ViewportWidth>\n";
      body += "<ViewportHeight>" + std::to_string(room->room().viewport_height_) +
              "</ViewportHeight>\n</Value>\n</Messages>\n</Request>\n";
      Request(Service(), "SendMessage", body, c->room().conductor_id_);
    };
    if (Settings().support_multi_room) {
      bool update = false;
      ConductorList group = main_wnd_->GetConductors();
      if (moved && resized) {
        update = true;
        for (const auto& other : group) {
          if (other->room().room_group_id_ != c->room().room_group_id_)
            continue;
          other->room().viewport_width_ = width;
          other->room().viewport_height_ = height;
          other->room().last_present_tick_ = present;
          if (other->room().room_state_ == GRS_PEER_CONNECTED)
            viewport_status(other.get());
        }
      }
      if (c->room().game_info_changed_) {
        update = true;
        for (const auto& other : group) {
          if (other->room().room_group_id_ == c->room().room_group_id_)
            other->room().game_info_changed_ = false;
        }
      }
      if (update) {
        const std::string& server = c->character_texts_[Conductor::kServerName];
        const std::string& character = c->character_texts_[Conductor::kCharacterName];
        std::string body = "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n";
        body +=
            "<RoomGroupId>" + XmlEscape(c->room().room_group_id_) + "</RoomGroupId>\n<GameInfo>\n";
        body += "<ServerName>" + XmlEscape(server) + "</ServerName>\n";
        body += "<CharacterName>" + XmlEscape(character) + "</CharacterName>\n</GameInfo>\n";
        body += "<Configure>\n<ViewportWidth>" + std::to_string(width) + "</ViewportWidth>\n";
        body += "<ViewportHeight>" + std::to_string(height) +
                "</ViewportHeight>\n</Configure>\n</Request>\n";
        Request(Service(), "UpdateRoomGroup", body, c->room().conductor_id_);
      }
    } else if (resized) {
      c->room().viewport_width_ = width;
      c->room().viewport_height_ = height;
      std::string body = "<Request>\n<RoomId>" + XmlEscape(c->room().room_id_) + "</RoomId>\n";
      body += "<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n<Configure>\n";
      body += "<ViewportWidth>" + std::to_string(width) + "</ViewportWidth>\n";
      body += "<ViewportHeight>" + std::to_string(height) +
              "</ViewportHeight>\n</Configure>\n</Request>\n";
      Request(Service(), "UpdateRoom", body, c->room().conductor_id_);
      if (c->room().room_state_ == GRS_PEER_CONNECTED)
        viewport_status(c);
    }
  }
  gamelink::SendGameCharacterInfoChanges(this, c, Service(), FileTimeNow());
}

}  // namespace vesk

// Rooms at the gateway stand-in: a room group with several rooms, a viewer
// joining and leaving, lost replies, and the single-room commands.

#include <gtest/gtest.h>

#include <atomic>

#include "agent/signaling/signaling_test_support.h"
#include "common/src/viewer_requests.h"

namespace vesk {
namespace {

using gateway::Frame;
using gateway::Reply;

class RoomFlowTest : public test::GameFixture {
 protected:
  bool WaitState(const std::shared_ptr<Conductor>& c, GameRoomState state) {
    return Pump([&] { return c->room().room_state_ == state; });
  }

  // Join requests go unanswered; the sequence of the last one is kept.
  void HoldJoinReplies() {
    gateway.On("Join", [this](const Frame& f) -> std::optional<Reply> {
      join_seq_ = f.seq;
      return Dropped();
    });
  }

  std::atomic<int> join_seq_{0};
};

TEST_F(RoomFlowTest, RoomGroupViewerJoinTimeoutAndRemake) {
  SignIn();
  auto first = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
  ASSERT_TRUE(WaitState(first, GRS_IN_ROOM)) << log.Text();
  Frame create;
  ASSERT_TRUE(gateway.WaitFor("CreateRoomGroup", 1, &create));
  EXPECT_NE(create.body.find("<RoomTypes type=\"array\">\n<Value>0</Value>\n<Value>1</Value>\n"
                             "<Value>4</Value>\n</RoomTypes>\n"),
            std::string::npos);
  EXPECT_NE(create.body.find("<ViewportWidth>640</ViewportWidth>\n<ViewportHeight>360"),
            std::string::npos);
  EXPECT_NE(create.body.find("<ClientLoginName>someone@example.org</ClientLoginName>"),
            std::string::npos);
  // Three rooms: this Conductor has the first, two more were made.
  ASSERT_EQ(window.conductors.size(), 3u);
  EXPECT_EQ(first->room().room_id_, "room-1");
  EXPECT_EQ(first->room().room_group_id_, "group-1");
  EXPECT_EQ(Room("room-3")->room().room_type_, VESK_ROOM_TYPE_WEB);
  EXPECT_EQ(Room("room-2")->room().room_state_, GRS_IN_ROOM);
  // Game start: the value requests to the game and GameStarted to the viewers.
  EXPECT_EQ(window.game_link.game_records, (std::vector<uint32_t>{0x10065, 0x10065}));
  ASSERT_TRUE(Pump([&] { return gateway.Count("SendMessage") >= 1; }));
  Frame started;
  gateway.WaitFor("SendMessage", 1, &started);
  EXPECT_NE(started.body.find("<RoomId></RoomId>"), std::string::npos);
  EXPECT_NE(started.body.find("<Command>GameStarted</Command>"), std::string::npos);

  // A viewer joins room-1; the ICE-server reply never comes.
  gateway.On("GetIceServers", [](const Frame&) -> std::optional<Reply> {
    Reply r;
    r.drop = true;
    return r;
  });
  gateway.SendNotify("UserJoin", "room-1",
                     {"<DeviceAlias>Phone &amp; Co</DeviceAlias><ViewType>1</ViewType>"});
  ASSERT_TRUE(WaitState(first, GRS_PEER_CONNECTING)) << log.Text();
  EXPECT_EQ(client->device_alias(), "Phone & Co");
  EXPECT_EQ(first->view_type(), VESK_VIEW_TYPE_WEB);
  EXPECT_TRUE(Pump([&] { return gateway.Count("GetIceServers") == 1; }));
  // A second UserJoin while connecting is refused.
  gateway.SendNotify("UserJoin", "room-1", {});
  ASSERT_TRUE(Pump([&] { return log.Count("not able to join the room") == 1; }));
  // After 8 s the room is left (RemoveRoom in a group) and goes back to INIT.
  Advance(8100);
  ASSERT_TRUE(Pump([&] { return gateway.Count("RemoveRoom") == 1; })) << log.Text();
  ASSERT_TRUE(WaitState(first, GRS_INIT));
  Frame remove;
  gateway.WaitFor("RemoveRoom", 1, &remove);
  EXPECT_NE(remove.body.find("<RoomId>room-1</RoomId>\n<ReasonCode>2</ReasonCode>"),
            std::string::npos);
  EXPECT_EQ(first->room().room_id_, "");
  EXPECT_EQ(first->room().room_group_id_, "group-1");
  // Re-made: the scan moves INIT to MAKE_ROOM; AddRoom into the same group.
  first->room().room_state_ = GRS_MAKE_ROOM;
  Advance(3100);
  ASSERT_TRUE(WaitState(first, GRS_IN_ROOM)) << log.Text();
  Frame add;
  gateway.WaitFor("AddRoom", 1, &add);
  EXPECT_NE(add.body.find("<RoomGroupId>group-1</RoomGroupId>\n<RoomType>0</RoomType>"),
            std::string::npos);
  EXPECT_EQ(first->room().room_id_, "room-4");
}

TEST_F(RoomFlowTest, GatewayRoomRequests) {
  SignIn();
  auto c = window.AddGame(entry_, GRS_MAKING_ROOM);
  c->room().room_id_ = "room-8";
  struct Case {
    const char* command;
    std::vector<std::string> messages;
    int code;
    const char* text;
  };
  // Requests for a room that is still being made.
  const Case cases[] = {
      {"LeaveRoom", {}, 400, "no room to leave"},
      {"UserJoin", {}, 400, "not able to join the room"},
      {"Bogus", {}, 200, "OK"},
  };
  int seq = 0;
  for (const Case& k : cases) {
    gateway.SendNotify(k.command, "room-8", k.messages);
    seq = 5000 + static_cast<int>(&k - cases);
    ASSERT_TRUE(Pump([&] { return ReplyTo(seq).code != 0; })) << k.command;
    EXPECT_EQ(ReplyTo(seq).code, k.code) << k.command;
    EXPECT_EQ(ReplyTo(seq).text, k.text) << k.command;
  }
  gateway.SendRequest("/VeskSignaling/NotifySignaling",
                      "<Request><Command>Offer</Command><RoomId>room-9</RoomId></Request>", 61);
  gateway.SendRequest("/VeskSignaling/NotifySignaling", "<Request><RoomId>r</RoomId></Request>",
                      62);
  gateway.SendRequest("/VeskSignaling/NotifySignaling",
                      "<Request><Command>Answer</Command><RoomId>room-8</RoomId></Request>", 63);
  ASSERT_TRUE(Pump([&] { return ReplyTo(63).code != 0; }));
  EXPECT_EQ(ReplyTo(61).text, "no room id matched:Offer");
  EXPECT_EQ(ReplyTo(62).text, "no command in notify signaling");
  EXPECT_EQ(ReplyTo(63).text, "no messages in A/O/C");
  // The viewer's settings.
  gateway.SendNotify("AppData", "",
                     {"{\"data\":{\"resolution\":\"2\",\"enable_audio_track\":2}}", "not json"});
  ASSERT_TRUE(Pump([&] { return log.Count("enable_audio_track:2") == 1; }));
  EXPECT_EQ(GetViewerRequests().resolution_level.load(), 2);
  EXPECT_FALSE(GetViewerRequests().audio_track.load());
  EXPECT_EQ(log.Count("HandleRequestMsg parsing error"), 1);
  GetViewerRequests().resolution_level = 1;
  // StartGame goes to the local proxy.
  gateway.SendNotify("StartGame", "", {"<PlayAppId>app-3</PlayAppId>"});
  ASSERT_TRUE(Pump([&] { return !window.events.empty(); }));
  EXPECT_EQ(window.events[0], "EventMessageType::kNotifyStartGameRequest (501) appId=app-3");
}

TEST_F(RoomFlowTest, LostRepliesEndInTheirStatesWithinTheDeadline) {
  SignIn();
  gateway.On("CreateRoomGroup", [](const Frame&) -> std::optional<Reply> {
    Reply r;
    r.drop = true;
    return r;
  });
  auto c = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
  ASSERT_TRUE(WaitState(c, GRS_MAKING_ROOMGROUP));
  Advance(PeerConnectionClient::kReplyDeadlineMs + 100);
  ASSERT_TRUE(WaitState(c, GRS_MAKE_ROOMGROUP)) << log.Text();
  EXPECT_EQ(log.Count("No reply to CreateRoomGroup within 15 s"), 1);
  // Tried again after the attempt period, answered this time.
  gateway.On("CreateRoomGroup", nullptr);
  Advance(3100);
  ASSERT_TRUE(WaitState(c, GRS_IN_ROOM)) << log.Text();
  EXPECT_EQ(gateway.Count("CreateRoomGroup"), 2);
  // A lost DeleteRoomGroup reply puts the whole group back to INIT.
  gateway.On("DeleteRoomGroup", [](const Frame&) -> std::optional<Reply> {
    Reply r;
    r.drop = true;
    return r;
  });
  c->room().leave_reason_ = LRR_PROCESS_NOT_EXIST;
  c->room().room_state_ = GRS_LEAVE_ROOMGROUP;
  ASSERT_TRUE(Pump([&] {
    for (auto& other : window.conductors)
      if (other->room().room_state_ != GRS_LEAVING_ROOMGROUP)
        return false;
    return true;
  }));
  Advance(PeerConnectionClient::kReplyDeadlineMs + 100);
  ASSERT_TRUE(Pump([&] {
    for (auto& other : window.conductors)
      if (other->room().room_state_ != GRS_INIT)
        return false;
    return true;
  })) << log.Text();
}

TEST_F(RoomFlowTest, SingleRoomJoinAndItsFailures) {
  MutableSettingsForStartup().support_multi_room = false;
  SignIn();
  auto c = window.AddGame(entry_, GRS_MAKE_ROOM);
  ASSERT_TRUE(WaitState(c, GRS_IN_ROOM)) << log.Text();
  Frame join;
  gateway.WaitFor("Join", 1, &join);
  EXPECT_EQ(join.body.find("<Request>\n<Configure>\n<ViewportWidth>640</ViewportWidth>\n"), 0u);
  EXPECT_NE(join.body.find("<UserId>user-1000</UserId>"), std::string::npos);
  // The viewer leaves during set-up: the late ICE servers make no peer
  // connection.
  std::atomic<int> ice_seq{0};
  gateway.On("GetIceServers", [&](const Frame& f) -> std::optional<Reply> {
    ice_seq = f.seq;
    Reply r;
    r.drop = true;
    return r;
  });
  c->room().room_state_ = GRS_PEER_CONNECT;
  ASSERT_TRUE(WaitState(c, GRS_PEER_CONNECTING));
  ASSERT_TRUE(Pump([&] { return ice_seq != 0; }));
  gateway.SendNotify("LeaveRoom", "room-1", {});
  ASSERT_TRUE(WaitState(c, GRS_IN_ROOM));
  gateway.SendRaw(gateway::WriteReply(ice_seq, 200, "OK", "<R><IceServers>[]</IceServers></R>"));
  ASSERT_TRUE(Pump([&] { return log.Count("answers an earlier request of room room-1") == 1; }));
  EXPECT_EQ(c->peer_connection(), nullptr);
  // Join refused with 25721: the room stays in ERROR without a notice.
  gateway.On("Join", [](const Frame&) -> std::optional<Reply> {
    return Reply{500, "Error", "", false, "", "CODE=\"25721\""};
  });
  c->room().room_state_ = GRS_MAKE_ROOM;
  Advance(3100);
  ASSERT_TRUE(WaitState(c, GRS_ERROR));
  EXPECT_TRUE(window.notices.empty());
  // Join answered without a RoomId: ERROR with a notice.
  gateway.On("Join", [](const Frame&) -> std::optional<Reply> { return Reply{}; });
  c->room().room_state_ = GRS_MAKE_ROOM;
  Advance(3100);
  ASSERT_TRUE(WaitState(c, GRS_ERROR));
  EXPECT_EQ(window.notices.size(), 1u);
  EXPECT_EQ(log.Count("No room id 200"), 1);
  MutableSettingsForStartup().support_multi_room = true;
}

TEST_F(RoomFlowTest, GameNotReadyGivesUpAfterSixtyAttempts) {
  SignIn();
  capture::Store(game_->info()->status, 12000u);
  auto c = window.AddGame(entry_, GRS_MAKE_ROOM);
  for (int i = 0; i < 60; ++i) {
    Advance(3100);
    const int want = i + 1;
    ASSERT_TRUE(Pump([&] { return log.Count("Game not responding(12000)") >= want; })) << i;
  }
  ASSERT_TRUE(WaitState(c, GRS_ERROR));
  Frame report;
  ASSERT_TRUE(Pump([&] {
    for (const Frame& f : gateway.Received())
      if (f.command == "SetLogData" && f.body.find("<LogType>3</LogType>") != std::string::npos) {
        report = f;
        return true;
      }
    return false;
  }));
  EXPECT_NE(report.body.find("<ErrorCode>12000</ErrorCode>"), std::string::npos);
  // An account whose details were asked but not answered makes no attempt.
  window.accounts["gc-1"].email = "xxx";
  c->room().room_state_ = GRS_MAKE_ROOM;
  c->room().retry_count_ = 0;
  Advance(3100);
  Idle(400);
  EXPECT_EQ(c->room().retry_count_, 0);
}

// The connection fails over while CreateRoomGroup waits for its reply: the
// reply can never come, and the room is made again once the registration is
// restored; the logout after it ends.
TEST_F(RoomFlowTest, ARoomRequestLostWithItsConnectionIsMadeAgain) {
  SignIn();
  gateway.On("CreateRoomGroup", [](const Frame&) -> std::optional<Reply> { return Dropped(); });
  auto c = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
  ASSERT_TRUE(WaitState(c, GRS_MAKING_ROOMGROUP));
  ASSERT_TRUE(Pump([&] { return gateway.Count("CreateRoomGroup") == 1; }));
  gateway.ResetConnection();
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_FAILOVER; })) << log.Text();
  gateway.On("CreateRoomGroup", nullptr);
  token = "token-2";
  client->Connect();
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_CONNECTED; })) << log.Text();
  EXPECT_EQ(gateway.Count("RestoreUser"), 1);
  // Well within the reply deadline: tried again after the attempt period.
  ASSERT_TRUE(WaitState(c, GRS_MAKE_ROOMGROUP)) << log.Text();
  Advance(3100);
  ASSERT_TRUE(WaitState(c, GRS_IN_ROOM)) << log.Text();
  EXPECT_EQ(gateway.Count("CreateRoomGroup"), 2);
  client->StopClient();
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_NOT_CONNECTED; })) << log.Text();
  EXPECT_EQ(gateway.Count("UnregisterUser"), 1);
}

// An account whose details come back without a login name is not asked
// again on every pass, and its game gets its room; a question that is not
// answered is asked again every 30 s.
TEST_F(RoomFlowTest, AccountDetailsAreAskedOnceAndUnansweredOnesEvery30s) {
  window.accounts["gc-1"].email = "";
  gateway.On("GetUserInfo", [](const Frame&) -> std::optional<Reply> {
    Reply r;
    r.body = "<UserId>gc-1</UserId><LoginName></LoginName><UserName>Player</UserName>";
    return r;
  });
  SignIn();
  auto c = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
  ASSERT_TRUE(WaitState(c, GRS_IN_ROOM)) << log.Text();
  for (int i = 0; i < 10; ++i) {
    Advance(300);
    Idle(300);
  }
  EXPECT_EQ(gateway.Count("GetUserInfo"), 1);
  // A second account whose question gets no answer.
  gateway.On("GetUserInfo", [](const Frame&) -> std::optional<Reply> { return Dropped(); });
  window.accounts["gc-2"].enabled = true;
  ASSERT_TRUE(Pump([&] { return gateway.Count("GetUserInfo") == 2; }));
  Advance(29000);
  Idle(1000);
  EXPECT_EQ(gateway.Count("GetUserInfo"), 2);
  Advance(1100);
  ASSERT_TRUE(Pump([&] { return gateway.Count("GetUserInfo") == 3; }));
  Idle(700);
  EXPECT_EQ(gateway.Count("GetUserInfo"), 3);
}

TEST_F(RoomFlowTest, ARoomGroupReplyGetsOneRoomPerOfferedType) {
  gateway.On("CreateRoomGroup", [](const Frame&) -> std::optional<Reply> {
    Reply r;
    r.body = "<RoomGroupId>group-9</RoomGroupId><Rooms>";
    const int types[] = {0, 3, 1, 1, 4, 0};
    for (int i = 0; i < 6; ++i) {
      r.body += "<Value><RoomId>r" + std::to_string(i) + "</RoomId><RoomType>" +
                std::to_string(types[i]) + "</RoomType></Value>";
    }
    for (int i = 0; i < 500; ++i)
      r.body += "<Value><RoomId>x" + std::to_string(i) + "</RoomId><RoomType>4</RoomType></Value>";
    r.body += "</Rooms>";
    return r;
  });
  SignIn();
  auto c = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
  ASSERT_TRUE(WaitState(c, GRS_IN_ROOM)) << log.Text();
  ASSERT_EQ(window.conductors.size(), 3u);  // offered: 0, 1 and 4
  EXPECT_EQ(c->room().room_id_, "r0");
  EXPECT_EQ(Room("r2")->room().room_type_, VESK_ROOM_TYPE_WEB_SHARE);
  EXPECT_EQ(Room("r4")->room().room_type_, VESK_ROOM_TYPE_WEB);
  EXPECT_EQ(log.Count("room r1 of type 3 refused (not offered)"), 1);
  EXPECT_EQ(log.Count("refused (a second room of its type)"), 502);
}

// A viewer joins, leaves and joins again before the ICE servers of its first
// join come: their late reply is not taken for the second join, and the
// room keeps working (here through a peer connection that cannot be made).
TEST_F(RoomFlowTest, AQuickJoinAndLeaveKeepsTheRoom) {
  SignIn();
  auto c = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
  ASSERT_TRUE(WaitState(c, GRS_IN_ROOM)) << log.Text();
  std::atomic<int> ice_seq[2] = {0, 0};
  std::atomic<int> asked{0};
  gateway.On("GetIceServers", [&](const Frame& f) -> std::optional<Reply> {
    const int n = asked++;
    if (n < 2)
      ice_seq[n] = f.seq;
    return Dropped();
  });
  gateway.SendNotify("UserJoin", "room-1", {});
  ASSERT_TRUE(Pump([&] { return asked == 1; })) << log.Text();
  gateway.SendNotify("LeaveRoom", "room-1", {});
  ASSERT_TRUE(WaitState(c, GRS_IN_ROOM));
  gateway.SendNotify("UserJoin", "room-1", {});
  ASSERT_TRUE(Pump([&] { return c->room().room_state_ >= GRS_PEER_CONNECT; }));
  const std::string servers = "<R><IceServers>[]</IceServers></R>";
  gateway.SendRaw(gateway::WriteReply(ice_seq[0], 200, "OK", servers));
  ASSERT_TRUE(Pump([&] { return log.Count("answers an earlier request of room room-1") == 1; }))
      << log.Text();
  ASSERT_TRUE(Pump([&] { return asked == 2; }));
  EXPECT_EQ(c->room().room_state_, GRS_PEER_CONNECTING);
  EXPECT_EQ(Pending(), "");
  // The second join's servers come, and the game's window is gone: the room
  // goes back to waiting, and the viewer is told why.
  window.game_link.window = EINITRTC_WINDOW_NOT_EXIST;
  gateway.SendRaw(gateway::WriteReply(ice_seq[1], 200, "OK", servers));
  ASSERT_TRUE(WaitState(c, GRS_IN_ROOM)) << log.Text();
  EXPECT_EQ(c->peer_connection(), nullptr);
  EXPECT_EQ(window.notices.size(), 1u);
  Frame status;
  ASSERT_TRUE(Pump([&] {
    for (const Frame& f : gateway.Received())
      if (f.command == "SendMessage" && gateway::ElementOf(f.body, "Command") == "AgentStatus") {
        status = f;
        return true;
      }
    return false;
  }));
  EXPECT_NE(status.body.find("<RoomId>room-1</RoomId>"), std::string::npos);
  EXPECT_NE(status.body.find("<Value>\n<WindowNotExist>true</WindowNotExist>\n"
                             "<ErrorCode>2002</ErrorCode>\n</Value>"),
            std::string::npos)
      << status.body;
  // The next viewer is taken.
  window.game_link.window = ERRORCODE_SUCCESS;
  gateway.SendRequest("/VeskSignaling/NotifySignaling",
                      "<Request><Command>UserJoin</Command><RoomId>room-1</RoomId></Request>", 77);
  ASSERT_TRUE(Pump([&] { return ReplyTo(77).code != 0; }));
  EXPECT_EQ(ReplyTo(77).code, 200);
}

// The rooms are released by a re-registration while a Join waits: its late
// reply is logged, not shown to the user.
TEST_F(RoomFlowTest, AReplyForARoomReleasedMeanwhileIsOnlyLogged) {
  MutableSettingsForStartup().support_multi_room = false;
  SignIn();
  HoldJoinReplies();
  window.AddGame(entry_, GRS_MAKE_ROOM);
  ASSERT_TRUE(Pump([&] { return join_seq_ != 0; })) << log.Text();
  gateway.SendNotify("ReRegisterUser", "", {});
  ASSERT_TRUE(Pump([&] { return window.conductors.empty(); }));
  gateway.SendRaw(gateway::WriteReply(join_seq_, 200, "OK", "<R><RoomId>room-1</RoomId></R>"));
  ASSERT_TRUE(Pump([&] { return log.Count("for a room that no longer exists") == 1; }))
      << log.Text();
  EXPECT_EQ(Pending(), "");
  MutableSettingsForStartup().support_multi_room = true;
}

// The account was switched off while the Join was on its way: the reply
// records the room, which is then left, never entered.
TEST_F(RoomFlowTest, AJoinAnsweredWhileTheRoomIsLeftIsNotEntered) {
  MutableSettingsForStartup().support_multi_room = false;
  SignIn();
  HoldJoinReplies();
  auto c = window.AddGame(entry_, GRS_MAKE_ROOM);
  ASSERT_TRUE(Pump([&] { return join_seq_ != 0; })) << log.Text();
  FreezeTick();
  c->room().room_state_ = GRS_LEAVE_ROOM;
  c->room().leave_reason_ = LRR_ACCOUNT_CHANGE;
  gateway.SendRaw(gateway::WriteReply(join_seq_, 200, "OK", "<R><RoomId>room-7</RoomId></R>"));
  ASSERT_TRUE(Pump([&] { return c->room().room_id_ == "room-7"; })) << log.Text();
  EXPECT_EQ(c->room().room_state_, GRS_LEAVE_ROOM);
  EXPECT_TRUE(window.game_link.game_records.empty());  // no game start
  client->RunTickPass();
  EXPECT_EQ(c->room().room_state_, GRS_LEAVING_ROOM);
  Frame leave;
  ASSERT_TRUE(Pump([&] { return gateway.Count("LeaveRoom") == 1; }));
  ASSERT_TRUE(gateway.WaitFor("LeaveRoom", 1, &leave));
  EXPECT_NE(leave.body.find("<RoomId>room-7</RoomId>"), std::string::npos);
  EXPECT_NE(leave.body.find("<ReasonCode>3</ReasonCode>"), std::string::npos);
  EXPECT_EQ(gateway.Count("SendMessage"), 0);  // no GameStarted
  MutableSettingsForStartup().support_multi_room = true;
}

}  // namespace
}  // namespace vesk

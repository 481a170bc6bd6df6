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

class RoomFlowTest : public test::SignalingFixture {
 protected:
  void SetUp() override {
    SignalingFixture::SetUp();
    entry_ = "K2_TEST/gc-1/x/3/rooms" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    game_ = std::make_unique<test::TestGame>(entry_, 640, 360);
    game_->WriteFrame();  // size and present tick of the game's frames
    AddAccount("gc-1");
  }
  void TearDown() override {
    SignalingFixture::TearDown();
    game_.reset();
  }
  bool WaitState(const std::shared_ptr<Conductor>& c, GameRoomState state) {
    return Pump([&] { return c->room().room_state_ == state; });
  }
  std::shared_ptr<Conductor> Room(const std::string& id) {
    for (auto& c : window.conductors)
      if (c->room().room_id_ == id)
        return c;
    return nullptr;
  }
  Frame ReplyTo(int seq) {
    for (const Frame& f : gateway.Received())
      if (!f.request && f.seq == seq)
        return f;
    return {};
  }

  std::string entry_;
  std::unique_ptr<test::TestGame> game_;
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
  ASSERT_TRUE(Pump([&] { return log.Count("ICE servers for a room that no longer waits") == 1; }));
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

}  // namespace
}  // namespace vesk

// The bodies the tick sends: a game's new frame size and game information
// (UpdateRoomGroup, UpdateRoom and the viewers' viewport status), and the
// log-data reports (the 12-hour reports, the registration's, the quality
// reports of a statistics pass).

#include <gtest/gtest.h>

#include "agent/signaling/signaling_test_support.h"

namespace vesk {
namespace {

using gateway::Frame;

class SignalingTickTest : public test::GameFixture {
 protected:
  // Bodies the agent sent for `command` (SendMessage: only those of
  // `message_command`), in order.
  std::vector<std::string> Bodies(const std::string& command,
                                  const std::string& message_command = "") {
    std::vector<std::string> bodies;
    for (const Frame& f : gateway.Received()) {
      if (f.request && f.command == command &&
          (message_command.empty() || gateway::ElementOf(f.body, "Command") == message_command))
        bodies.push_back(f.body);
    }
    return bodies;
  }
  // Runs one pass and waits until `command` was sent `count` times.
  void PassUntil(const std::string& command, size_t count, const std::string& message = "") {
    client->RunTickPass();
    ASSERT_TRUE(Pump([&] { return Bodies(command, message).size() >= count; })) << log.Text();
  }
  void NewFrameSize(uint16_t width, uint16_t height) {
    capture::Store(game_->info()->width, width);
    capture::Store(game_->info()->height, height);
    capture::Store(game_->info()->present_tick, capture::Load(game_->info()->present_tick) + 2);
  }
};

const char kViewport800[] =
    "<Request>\n<UserId>user-1000</UserId>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n"
    "<Command>AgentStatus</Command>\n<Messages type=\"array\">\n<Value>\n"
    "<ViewportWidth>800</ViewportWidth>\n<ViewportHeight>450</ViewportHeight>\n</Value>\n"
    "</Messages>\n</Request>\n";

TEST_F(SignalingTickTest, ARoomGroupsNewSizeAndGameInformation) {
  SignIn();
  auto first = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
  first->room().game_pid_ = 4242;
  ASSERT_TRUE(Pump([&] { return first->room().room_state_ == GRS_IN_ROOM; })) << log.Text();
  ASSERT_EQ(window.conductors.size(), 3u);
  FreezeTick();
  Room("room-2")->room().room_state_ = GRS_PEER_CONNECTED;  // a viewer watches this one

  NewFrameSize(800, 450);
  PassUntil("UpdateRoomGroup", 1);
  EXPECT_EQ(Bodies("UpdateRoomGroup")[0],
            "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n"
            "<RoomGroupId>group-1</RoomGroupId>\n<GameInfo>\n<ServerName></ServerName>\n"
            "<CharacterName></CharacterName>\n</GameInfo>\n<Configure>\n"
            "<ViewportWidth>800</ViewportWidth>\n<ViewportHeight>450</ViewportHeight>\n"
            "</Configure>\n</Request>\n");
  // Only the watched room's viewer hears of it; every room has the new size.
  ASSERT_TRUE(Pump([&] { return Bodies("SendMessage", "AgentStatus").size() == 1; }));
  EXPECT_EQ(Bodies("SendMessage", "AgentStatus")[0], kViewport800);
  for (auto& c : window.conductors)
    EXPECT_EQ(c->room().viewport_width_, 800);

  // The game reported its server and character: one group update carries them.
  first->character_texts_[Conductor::kServerName] = "Server <1>";
  first->character_texts_[Conductor::kCharacterName] = "Hero & Co";
  client->SendUpdateRoom(4242);
  PassUntil("UpdateRoomGroup", 2);
  EXPECT_EQ(Bodies("UpdateRoomGroup")[1],
            "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n"
            "<RoomGroupId>group-1</RoomGroupId>\n<GameInfo>\n"
            "<ServerName>Server &lt;1&gt;</ServerName>\n"
            "<CharacterName>Hero &amp; Co</CharacterName>\n</GameInfo>\n<Configure>\n"
            "<ViewportWidth>800</ViewportWidth>\n<ViewportHeight>450</ViewportHeight>\n"
            "</Configure>\n</Request>\n");
  client->RunTickPass();
  Idle(100);
  EXPECT_EQ(Bodies("UpdateRoomGroup").size(), 2u);  // nothing changed since
  EXPECT_EQ(Bodies("SendMessage", "AgentStatus").size(), 1u);
}

TEST_F(SignalingTickTest, ASingleRoomsNewSizeAndGameInformation) {
  MutableSettingsForStartup().support_multi_room = false;
  SignIn();
  auto c = window.AddGame(entry_, GRS_MAKE_ROOM);
  c->room().game_pid_ = 4242;
  ASSERT_TRUE(Pump([&] { return c->room().room_state_ == GRS_IN_ROOM; })) << log.Text();
  FreezeTick();
  c->room().room_state_ = GRS_PEER_CONNECTED;
  NewFrameSize(800, 450);
  PassUntil("UpdateRoom", 1);
  EXPECT_EQ(Bodies("UpdateRoom")[0],
            "<Request>\n<RoomId>room-1</RoomId>\n<UserType>0</UserType>\n"
            "<ServiceType>0</ServiceType>\n<Configure>\n<ViewportWidth>800</ViewportWidth>\n"
            "<ViewportHeight>450</ViewportHeight>\n</Configure>\n</Request>\n");
  ASSERT_TRUE(Pump([&] { return Bodies("SendMessage", "AgentStatus").size() == 1; }));
  EXPECT_EQ(Bodies("SendMessage", "AgentStatus")[0], kViewport800);

  c->character_texts_[Conductor::kServerName] = "S1";
  c->character_texts_[Conductor::kCharacterName] = "Hero";
  client->SendUpdateRoom(4242);
  ASSERT_TRUE(Pump([&] { return Bodies("UpdateRoom").size() == 2; }));
  EXPECT_EQ(Bodies("UpdateRoom")[1],
            "<Request>\n<RoomId>room-1</RoomId><UserType>0</UserType>\n"
            "<ServiceType>0</ServiceType>\n<GameInfo>\n<ServerName>S1</ServerName>\n"
            "<CharacterName>Hero</CharacterName>\n</GameInfo>\n</Request>\n");
  MutableSettingsForStartup().support_multi_room = true;
}

// A report body ends with its LogType's fragment.
bool EndsWith(const std::string& body, const std::string& fragment) {
  const std::string tail = fragment + "</Request>\n";
  return body.size() >= tail.size() &&
         body.compare(body.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(SignalingTickTest, ReportsOfTheRegistrationTheTwelveHoursAndTheStatistics) {
  auto_login = true;
  SignIn();
  FreezeTick();
  ASSERT_TRUE(Pump([&] { return Bodies("SetLogData").size() == 1; }));
  const std::string registered = Bodies("SetLogData")[0];
  EXPECT_NE(registered.find("<LogType>15</LogType>"), std::string::npos);
  EXPECT_NE(registered.find("<GameClientId>user-1000</GameClientId>"), std::string::npos);
  EXPECT_TRUE(EndsWith(registered, "<ExtraData>\n<DataNum1>1</DataNum1>\n</ExtraData>\n"))
      << registered;

  // Twelve hours after the first pass: the account count, then the sign-in.
  window.accounts["gc-2"].enabled = false;
  auto_login = false;
  cafe_ip = true;
  client->RunTickPass();
  Advance(12LL * 3600 * 1000 + 1000);
  PassUntil("SetLogData", 3);
  const std::vector<std::string> reports = Bodies("SetLogData");
  EXPECT_NE(reports[1].find("<LogType>10</LogType>"), std::string::npos);
  // gc-1 is enabled, gc-2 is not, and the signed-in user has no saved account.
  EXPECT_TRUE(EndsWith(reports[1], "<ExtraData>\n<DataNum1>2</DataNum1>\n</ExtraData>\n"))
      << reports[1];
  EXPECT_NE(reports[2].find("<LogType>15</LogType>"), std::string::npos);
  EXPECT_TRUE(EndsWith(
      reports[2], "<ExtraData>\n<DataNum1>0</DataNum1>\n<DataNum2>1</DataNum2>\n</ExtraData>\n"))
      << reports[2];

  // Statistics of a room: slow (encode time, round trip) and limited by the
  // bandwidth, then on the thresholds exactly, then at a new size.
  auto c = window.AddGame(entry_, GRS_PEER_CONNECTED);
  c->room().room_id_ = "room-5";
  c->set_direct_connection(true);
  StatsSnapshot& s = c->stats_snapshot();
  s = StatsSnapshot{20, 150.7f, 30.5f, 2, 30, 640, 360, 0, "bandwidth"};
  client->SendStatsLog(c.get());
  ASSERT_TRUE(Pump([&] { return Bodies("SetLogData").size() == 5; }));
  std::vector<std::string> stats = Bodies("SetLogData");
  EXPECT_NE(stats[3].find("<LogType>11</LogType>"), std::string::npos);
  EXPECT_NE(stats[3].find("<RoomId>room-5</RoomId>"), std::string::npos);
  EXPECT_TRUE(EndsWith(stats[3],
                       "<ExtraData>\n<DataNum1>150</DataNum1>\n<DataNum2>20</DataNum2>\n"
                       "<DataNum3>30</DataNum3>\n<DataNum4>1</DataNum4>\n</ExtraData>\n"))
      << stats[3];
  EXPECT_NE(stats[4].find("<LogType>13</LogType>"), std::string::npos);
  EXPECT_TRUE(EndsWith(stats[4],
                       "<ExtraData>\n<DataNum1>30</DataNum1>\n<DataNum2>640</DataNum2>\n"
                       "<DataNum3>360</DataNum3>\n<DataNum4>2</DataNum4>\n"
                       "<DataNum5>2</DataNum5>\n</ExtraData>\n"))
      << stats[4];
  s.packet_send_delay_ms = 100;
  s.encode_time_ms = 100.0f;
  s.round_trip_time_ms = 30.0f;
  client->SendStatsLog(c.get());
  s.frame_width = 1280;
  s.frame_height = 720;
  client->SendStatsLog(c.get());
  ASSERT_TRUE(Pump([&] { return Bodies("SetLogData").size() == 6; }));
  Idle(100);
  stats = Bodies("SetLogData");
  ASSERT_EQ(stats.size(), 6u);
  EXPECT_TRUE(EndsWith(stats[5],
                       "<ExtraData>\n<DataNum1>30</DataNum1>\n<DataNum2>1280</DataNum2>\n"
                       "<DataNum3>720</DataNum3>\n<DataNum4>2</DataNum4>\n"
                       "<DataNum5>2</DataNum5>\n</ExtraData>\n"))
      << stats[5];
  EXPECT_EQ(c->stats_snapshot().report_count, 3u);
}

}  // namespace
}  // namespace vesk

// The way out of a room's failure: a room the gateway did not make is made
// again, at a pace that slows down while the gateway keeps refusing (and
// the user is told once), a room whose viewer's session failed waits for the
// next viewer, and a game whose capture never got ready is looked at again.
// The tick runs pass by pass here, on a clock the test moves on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "agent/signaling/signaling_test_support.h"

namespace vesk {
namespace {

using gateway::Frame;
using gateway::Reply;

constexpr int64_t kTenMinutesMs = 10 * 60 * 1000;

Reply Answer(int code, const char* body = "", const char* root_attr = "") {
  Reply r;
  r.code = code;
  r.text = code == 200 ? "OK" : "Error";
  r.body = body;
  r.root_attr = root_attr;
  return r;
}

class RoomErrorTest : public test::GameFixture {
 protected:
  void SetUp() override {
    GameFixture::SetUp();
    SignIn();
    FreezeTick();
  }
  void TearDown() override {
    MutableSettingsForStartup().support_multi_room = true;
    GameFixture::TearDown();
  }

  // One pass of the tick, 300 ms after the last; what it sent is answered
  // before it returns.
  void Pass() {
    Advance(PeerConnectionClient::kTickPeriodMs);
    client->RunTickPass();
    ASSERT_TRUE(Pump([&] { return client->pending_transactions() == 0; })) << log.Text();
  }
  // Passes until `done`, for at most `ms` of the clock.
  bool PassUntil(const std::function<bool()>& done, int64_t ms) {
    for (int64_t t = 0; t < ms && !done(); t += PeerConnectionClient::kTickPeriodMs)
      Pass();
    return done();
  }
  // The agent's reply to a UserJoin of `room_id`.
  int JoinReply(const std::string& room_id, int seq) {
    gateway.SendRequest(
        "/VeskSignaling/NotifySignaling",
        "<Request><Command>UserJoin</Command><RoomId>" + room_id + "</RoomId></Request>", seq);
    EXPECT_TRUE(Pump([&] { return ReplyTo(seq).code != 0; }));
    return ReplyTo(seq).code;
  }
  void ReleaseRooms() {
    for (auto& c : window.conductors)
      c->Close();
    window.conductors.clear();
  }
  int MakeRequests() {
    return gateway.Count("CreateRoomGroup") + gateway.Count("Join") + gateway.Count("AddRoom");
  }
  // Tries at these times of the clock came one pause apart, from `pause`
  // on (the attempt period after a first failure), doubling up to a minute
  // (a pass or two late at most).
  static void ExpectPaced(const std::vector<int64_t>& times,
                          int64_t pause = PeerConnectionClient::kFirstRemakePauseMs) {
    ASSERT_GE(times.size(), 10u);
    for (size_t i = 1; i < times.size(); ++i) {
      const int64_t gap = times[i] - times[i - 1];
      EXPECT_GE(gap, pause) << "try " << i;
      EXPECT_LE(gap, pause + 1000) << "try " << i;
      pause = std::min(pause * 2, PeerConnectionClient::kLongestRemakePauseMs);
    }
  }
};

// A gateway that keeps refusing to make a room sees a request per pause,
// the user hears of it once, and the room is made once the gateway takes it
// (never a second group for a room of a group it made); then a viewer joins.
TEST_F(RoomErrorTest, ARoomTheGatewayDidNotMakeIsMadeAgainAtASlowingPace) {
  struct Case {
    const char* name;
    bool multi_room;
    const char* group;    // the room's group at the gateway
    const char* command;  // the request refused
    Reply refusal;
    const char* line;  // logged at each refusal
    size_t notices;
  };
  const Case cases[] = {
      {"group refused", true, "", "CreateRoomGroup", Answer(500), "Making room failed 500", 1},
      {"group without id", true, "", "CreateRoomGroup", Answer(200, "<Rooms/>"),
       "No room group id 200", 0},
      {"room of a group refused", true, "group-5", "AddRoom", Answer(500), "Making room failed 500",
       1},
      {"join refused without notice", false, "", "Join", Answer(500, "", "code=\"25721\""),
       "ErrorCode:25721", 0},
      {"join without room id", false, "", "Join", Answer(200), "No room id 200", 1},
  };
  int seq = 7000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MutableSettingsForStartup().support_multi_room = k.multi_room;
    const Reply refusal = k.refusal;
    gateway.On(k.command, [refusal](const Frame&) -> std::optional<Reply> { return refusal; });
    const bool group_maker = k.multi_room && !*k.group;
    auto c = window.AddGame(entry_, group_maker ? GRS_MAKE_ROOMGROUP : GRS_MAKE_ROOM);
    c->room().room_group_id_ = k.group;
    const size_t notices = window.notices.size();
    const int lines = log.Count(k.line);
    const int refused_before = gateway.Count(k.command);
    const int made_before = MakeRequests();

    std::vector<int64_t> tries;
    for (int64_t t = 0; t < kTenMinutesMs; t += PeerConnectionClient::kTickPeriodMs) {
      Pass();
      if (static_cast<size_t>(gateway.Count(k.command) - refused_before) > tries.size())
        tries.push_back(t);
    }
    ExpectPaced(tries);
    EXPECT_EQ(MakeRequests() - made_before, static_cast<int>(tries.size()));  // nothing else
    EXPECT_EQ(log.Count(k.line) - lines, static_cast<int>(tries.size()));
    EXPECT_EQ(window.notices.size() - notices, k.notices);
    EXPECT_EQ(c->room().room_state_, GRS_ERROR);

    gateway.On(k.command, nullptr);
    ASSERT_TRUE(PassUntil([&] { return c->room().room_state_ == GRS_IN_ROOM; },
                          PeerConnectionClient::kLongestRemakePauseMs + 1000))
        << log.Text();
    if (*k.group) {
      EXPECT_EQ(c->room().room_group_id_, k.group);
    }
    EXPECT_EQ(JoinReply(c->room().room_id_, ++seq), 200);
    ReleaseRooms();
  }
}

// The game's capture never got ready: the user and the service heard of it
// once, and the game is looked at again once a pause (its window not
// brought back each time) until it shows frames; then it gets its room.
TEST_F(RoomErrorTest, AGameWhoseCaptureNeverGotReadyIsLookedAtAgain) {
  capture::Store(game_->info()->status, 12100u);
  capture::Store(game_->info()->present_tick, 0u);  // no frame yet
  window.game_link.window = EINITRTC_WINDOW_MINIMIZED;
  auto c = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
  c->room().loader_version_ = 3;
  c->room().retry_count_ = 58;  // two attempts left
  ASSERT_TRUE(PassUntil([&] { return c->room().room_state_ == GRS_ERROR; }, 7000));
  EXPECT_EQ(window.game_link.game_records, std::vector<uint32_t>{0x10070});  // restore the window
  EXPECT_EQ(window.notices.size(), 1u);
  auto reports = [&] {
    int n = 0;
    for (const Frame& f : gateway.Received())
      n += f.command == "SetLogData" && gateway::ElementOf(f.body, "LogType") == "4";
    return n;
  };
  EXPECT_EQ(reports(), 1);

  std::vector<int64_t> looks;  // each look asks the capture for its presents
  for (int64_t t = 0; t < kTenMinutesMs; t += PeerConnectionClient::kTickPeriodMs) {
    capture::Store(game_->info()->probe, 0u);
    Pass();
    if (capture::Load(game_->info()->probe) == 1u)
      looks.push_back(t);
  }
  ExpectPaced(looks, 2 * PeerConnectionClient::kFirstRemakePauseMs);  // the second failure on
  EXPECT_EQ(window.notices.size(), 1u);
  EXPECT_EQ(reports(), 1);
  EXPECT_EQ(window.game_link.game_records.size(), 1u);
  EXPECT_EQ(gateway.Count("CreateRoomGroup"), 0);

  game_->WriteFrame();
  ASSERT_TRUE(PassUntil([&] { return c->room().room_state_ == GRS_IN_ROOM; },
                        PeerConnectionClient::kLongestRemakePauseMs + 1000))
      << log.Text();
  EXPECT_EQ(gateway.Count("CreateRoomGroup"), 1);
  EXPECT_EQ(JoinReply(c->room().room_id_, 7100), 200);
}

// A viewer's session fails in a room the gateway made (no ICE servers, or a
// reply that finds the room in a state it does not expect): the failure is
// shown as ever, the session is closed, and the next viewer is served.
TEST_F(RoomErrorTest, ARoomWhoseViewersSessionFailedWaitsForTheNextViewer) {
  struct Case {
    const char* name;
    Reply ice;
    bool mismatch;  // the room has moved on when the reply comes
    const char* line;
  };
  const Case cases[] = {
      {"servers refused", Answer(500), false, "Getting ice servers failed"},
      {"no servers", Answer(200, "<IceServers></IceServers>"), false, "Ice server is null 200"},
      {"state mismatch", Answer(200, "<IceServers>[]</IceServers>"), true, ""},
  };
  auto c = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
  ASSERT_TRUE(PassUntil([&] { return c->room().room_state_ == GRS_IN_ROOM; }, 3000));
  const std::string room = c->room().room_id_;
  int seq = 7200;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> ice_seq{0};
    const Reply ice = k.ice;
    const bool hold = k.mismatch;
    gateway.On("GetIceServers", [&ice_seq, ice, hold](const Frame& f) -> std::optional<Reply> {
      ice_seq = f.seq;
      if (!hold)
        return ice;
      Reply r;
      r.drop = true;
      return r;
    });
    const size_t notices = window.notices.size();
    ASSERT_EQ(JoinReply(room, ++seq), 200);
    client->RunTickPass();
    ASSERT_TRUE(Pump([&] { return ice_seq != 0; }));
    if (k.mismatch) {
      c->room().room_state_ = GRS_PEER_CONNECTED;
      gateway.SendRaw(gateway::WriteReply(ice_seq, 200, "OK", "<R>" + ice.body + "</R>"));
      ASSERT_TRUE(Pump([&] { return c->room().room_state_ == GRS_IN_ROOM; })) << log.Text();
      EXPECT_EQ(Pending(), "System state mismatched 2061");
    } else {
      ASSERT_TRUE(Pump([&] { return log.Count(k.line) == 1; })) << log.Text();
      EXPECT_EQ(window.notices.size(), notices + 1);
    }
    EXPECT_EQ(c->room().room_state_, GRS_IN_ROOM);
    EXPECT_EQ(c->peer_connection(), nullptr);
    EXPECT_EQ(c->room().room_id_, room);

    gateway.On("GetIceServers", [](const Frame&) -> std::optional<Reply> { return Dropped(); });
    const int asked = gateway.Count("GetIceServers");
    ASSERT_EQ(JoinReply(room, ++seq), 200);
    client->RunTickPass();
    EXPECT_TRUE(Pump([&] { return gateway.Count("GetIceServers") == asked + 1; }));
    // The viewer leaves again before anything more.
    gateway.SendNotify("LeaveRoom", room, {});
    ASSERT_TRUE(Pump([&] { return c->room().room_state_ == GRS_IN_ROOM; }));
  }
}

}  // namespace
}  // namespace vesk

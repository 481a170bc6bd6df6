// The gateway's requests to the agent, in the state each arrives in, and
// what the agent puts into the messages it relays and the replies it writes.

#include <gtest/gtest.h>

#include "agent/signaling/signaling_test_support.h"
#include "common/src/viewer_requests.h"

namespace vesk {
namespace {

using gateway::Frame;
using gateway::Reply;

using GatewayRequestsTest = test::SignalingFixture;

// One request of each kind, sent before the gateway has proven its key, after
// the proof but before the registration, once registered and while logging
// out. What each state takes shows in the agent's reply and in what it did.
TEST_F(GatewayRequestsTest, EachRequestIsTakenOnlyInItsStates) {
  const std::string notify = "/VeskSignaling/NotifySignaling";
  auto body = [](const std::string& command, const std::string& inner) {
    return "<Request><Command>" + command + "</Command><RoomId>room-5</RoomId>" + inner +
           "</Request>";
  };
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    // The agent's reply text before registration, once registered, while
    // logging out; "" for no reply, nullptr when not sent in that state.
    const char* before;
    const char* connected;
    const char* leaving;
  };
  const Case cases[] = {
      {"AppData", notify,
       body("AppData", "<Messages><Value>{\"data\":{\"resolution\":3}}</Value></Messages>"),
       "not registered", "OK", "logging out"},
      {"StartGame", notify,
       body("StartGame", "<Messages><Value><PlayAppId>app-3</PlayAppId></Value></Messages>"),
       "not registered", "OK", "logging out"},
      {"ReRegisterUser", notify, body("ReRegisterUser", ""), "not registered", nullptr,
       "logging out"},
      {"Answer", notify, body("Answer", ""), "not registered", "no messages in A/O/C",
       "logging out"},
      {"UserJoin", notify, body("UserJoin", "<Messages/>"), "not registered",
       "not able to join the room", "logging out"},
      {"GameCharacterInfo", notify, body("GameCharacterInfo", ""), "not registered",
       "not in room state", "logging out"},
      {"unknown command", notify, body("Bogus", ""), "not registered", "OK", "logging out"},
      {"unknown path", "/Other/Thing", "<Request/>", "not registered", "OK", "OK"},
      {"user info", "/Presence/UserInfo", "<Request/>", "", "", ""},
      {"logout notice", "/Presence/UserLogout", "<Request><Reason>0</Reason></Request>", "",
       nullptr, ""},
      {"LeaveRoom", notify, body("LeaveRoom", ""), "not registered", nullptr, "OK"},
  };
  int next_seq = 100;
  auto run = [&](const char* phase, const char* Case::*expected) {
    SCOPED_TRACE(phase);
    std::vector<std::pair<const Case*, int>> sent;
    for (const Case& c : cases) {
      if (!(c.*expected))
        continue;
      gateway.SendRequest(c.path, c.body, next_seq);
      sent.push_back({&c, next_seq++});
    }
    for (const auto& [c, at] : sent) {
      const int seq = at;
      const std::string want = c->*expected;
      if (want.empty())
        continue;
      ASSERT_TRUE(Pump([&] { return ReplyTo(seq).code != 0; })) << c->name << "\n" << log.Text();
      EXPECT_EQ(ReplyTo(seq).text, want) << c->name;
      EXPECT_EQ(ReplyTo(seq).code, want == "OK" ? 200 : 400) << c->name;
    }
    Idle(200);
    for (const auto& [c, seq] : sent) {
      if (std::string(c->*expected).empty()) {
        EXPECT_EQ(ReplyTo(seq).code, 0) << c->name;
      }
    }
  };
  auto nothing_done = [&](int registrations) {
    EXPECT_TRUE(window.events.empty());  // no game was started
    EXPECT_EQ(window.login_clears, 0);   // the stored login stays
    EXPECT_EQ(gateway.Count("RegisterUser"), registrations);
    EXPECT_EQ(GetViewerRequests().resolution_level.load(), 1);
  };

  // Connected to a gateway that has not answered LoginTokenStart.
  gateway.On("LoginTokenStart", [](const Frame&) -> std::optional<Reply> { return Dropped(); });
  token = "token-abc";
  client->Connect();
  ASSERT_TRUE(Pump([&] { return gateway.Count("LoginTokenStart") == 1; }));
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_DOING_AUTH; }));
  run("before the key proof", &Case::before);
  nothing_done(0);
  EXPECT_FALSE(client->encryption_on());
  client->StopClient();
  gateway.On("LoginTokenStart", nullptr);

  // The key proven, the registration not answered yet.
  gateway.On("RegisterUser", [](const Frame&) -> std::optional<Reply> { return Dropped(); });
  token = "token-abc";
  client->Connect();
  ASSERT_TRUE(Pump([&] { return gateway.Count("RegisterUser") == 1; }));
  EXPECT_TRUE(client->encryption_on());
  EXPECT_EQ(client->state(), STATE_DOING_AUTH);
  run("before the registration", &Case::before);
  nothing_done(1);
  client->StopClient();
  gateway.On("RegisterUser", nullptr);

  // Registered: the same requests are taken.
  SignIn();
  auto room = window.AddGame("K2_TEST/u/x/3/guard" + std::to_string(getpid()), GRS_PEER_CONNECTING);
  room->room().room_id_ = "room-5";
  room->room().last_try_time_ = static_cast<uint64_t>(now_ms);
  run("registered", &Case::connected);
  EXPECT_EQ(GetViewerRequests().resolution_level.load(), 3);
  GetViewerRequests().resolution_level = 1;
  ASSERT_EQ(window.events.size(), 1u);
  window.events.clear();
  const int registrations = gateway.Count("RegisterUser");

  // Logging out (the gateway does not answer UnregisterUser): only what ends
  // something is taken.
  gateway.On("UnregisterUser", [](const Frame&) -> std::optional<Reply> { return Dropped(); });
  client->StopClient();
  ASSERT_EQ(client->state(), STATE_DISCONNECTING);
  run("logging out", &Case::leaving);
  EXPECT_TRUE(window.events.empty());
  EXPECT_EQ(gateway.Count("RegisterUser"), registrations);
  EXPECT_EQ(GetViewerRequests().resolution_level.load(), 1);
  EXPECT_EQ(window.login_clears, 1);                         // the logout notice
  EXPECT_NE(room->room().room_state_, GRS_PEER_CONNECTING);  // the viewer left
  EXPECT_EQ(client->state(), STATE_DISCONNECTING);
}

TEST_F(GatewayRequestsTest, AReplyNamingTheGatewaysCommandStaysOneLine) {
  SignIn();
  // A command whose text holds line ends (as character references) and runs
  // long: the 400 that names it must not grow header lines of its own.
  const std::string command =
      "Bogus&#13;&#10;l: 99&#13;&#10;s: 7R&#13;&#10;" + std::string(300, 'x');
  gateway.SendRequest("/VeskSignaling/NotifySignaling",
                      "<Request><Command>" + command + "</Command><RoomId>nope</RoomId></Request>",
                      88);
  ASSERT_TRUE(Pump([&] { return ReplyTo(88).code != 0; })) << log.Text();
  const Frame reply = ReplyTo(88);
  EXPECT_EQ(reply.code, 400);
  EXPECT_EQ(reply.text.find("no room id matched:Bogus  l: 99  s: 7R  xxx"), 0u) << reply.text;
  EXPECT_LE(reply.text.size(), 200u);
  EXPECT_EQ(reply.headers.count("l") + reply.headers.count("s"), 2u);
  EXPECT_EQ(reply.headers.at("l"), "0");
  EXPECT_TRUE(gateway.framing_error().empty()) << gateway.framing_error();
  // The connection goes on.
  gateway.SendRequest("/Other/After", "<Request/>", 89);
  EXPECT_TRUE(Pump([&] { return ReplyTo(89).code == 200; }));
}

// Texts of viewers and of the local proxy go into the relay's Value as text,
// whatever they hold; only a flat list of text elements goes in as XML, and
// of a game-start result only its own elements.
TEST_F(GatewayRequestsTest, RelayedTextsCannotAddElements) {
  SignIn();
  const std::string breakout =
      "<Code>1</Code></Value>\n</Messages>\n<Command>Evil</Command>\n<Messages>\n<Value>";
  struct Case {
    const char* command;
    std::string message;
    bool as_xml;
  } cases[] = {
      {"Offer", R"({"type":"offer","sdp":"a=x<y&z \"q\"\r\n"})", false},
      {"GameStartResult", "<Code>0</Code><PlayAppId>a&amp;b</PlayAppId>", true},
      {"GameStartResult", breakout, false},
      {"GameStartResult", "<Command>Evil</Command>", false},
      {"GameStartResult", "<Code>1002", false},
      {"AgentStatus", "<LockScreen>true</LockScreen>\n<ErrorCode>2007</ErrorCode>\n", true},
      {"AgentStatus", "<ErrorCode a=\"1\">2</ErrorCode>", false},
      {"AgentStatus", "<Value><ErrorCode>2</ErrorCode></Value>", false},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    client->SendToPeer(c.command, c.message, "room-5");
    ++sent;
    ASSERT_TRUE(Pump([&] { return gateway.Count("SendMessage") == sent; }));
    Frame f;
    ASSERT_TRUE(gateway.WaitFor("SendMessage", sent, &f));
    size_t commands = 0;
    for (size_t at = f.body.find("<Command>"); at != std::string::npos;
         at = f.body.find("<Command>", at + 1))
      ++commands;
    EXPECT_EQ(commands, 1u) << f.body;
    EXPECT_EQ(gateway::ElementOf(f.body, "Command"), c.command);
    const std::string framed =
        "<Value>\n" + (c.as_xml ? c.message : gateway::EscapeText(c.message));
    EXPECT_NE(f.body.find(framed + "</Value>\n</Messages>\n</Request>\n"), std::string::npos)
        << f.body;
    if (!c.as_xml) {
      // The gateway reads back exactly the text that was sent.
      std::string value = gateway::ElementOf(f.body, "Value");
      EXPECT_EQ(value, "\n" + c.message);
    }
  }
}

}  // namespace
}  // namespace vesk

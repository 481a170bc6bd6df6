// The signaling client against the gateway stand-in: the handshake and the
// enciphered session, registration, bad input from the gateway, and the way
// out.

#include "agent/signaling/peer_connection_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "agent/signaling/signaling_test_support.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "platform/test_support/scratch_dir.h"
#include "rtc/base/ui_loop.h"

namespace vesk {
namespace {

using gateway::Frame;
using gateway::Reply;

using PeerConnectionClientTest = test::SignalingFixture;

TEST_F(PeerConnectionClientTest, HandshakeAndEncipheredSessionBothWays) {
  window.saved_code = 10054;  // a failover's socket error, reported once
  SignIn();
  EXPECT_TRUE(gateway.cipher_on());
  EXPECT_TRUE(client->encryption_on());
  EXPECT_EQ(gateway.last_token(), "token-abc");
  EXPECT_TRUE(token.empty());  // the token is not kept once used
  EXPECT_EQ(client->user_id(), "user-1000");
  EXPECT_EQ(client->peer_id(), "peer-77");
  EXPECT_EQ(client->country(), "KR");

  std::vector<Frame> frames = gateway.Received();
  std::vector<std::string> order;
  for (const Frame& f : frames)
    order.push_back(f.command);
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"Connect", "LoginTokenStart", "TokenKeyData", "LoginFinish",
                                      "Lookup", "RegisterUser"}));
  EXPECT_EQ(frames[0].seq, 0);
  EXPECT_NE(frames[2].body.find("<AuthProviderCode/></Request>\r\n"), std::string::npos);
  Frame reg;
  ASSERT_TRUE(gateway.WaitFor("RegisterUser", 1, &reg));
  EXPECT_NE(reg.body.find("<Country>KR</Country>\n<DeviceId>"), std::string::npos);
  EXPECT_NE(reg.body.find("<ReasonCode>10054</ReasonCode>\n<MultiStreaming>false"),
            std::string::npos)
      << reg.body;
  EXPECT_EQ(reg.body.find("<ClientAppType>vesk"), reg.body.find("<ClientAppType>"));

  // The gateway's enciphered request reaches the agent, whose enciphered
  // reply the gateway reads.
  gateway.SendRequest("/Other/Thing", "<Request/>", 321);
  EXPECT_TRUE(Pump([&] { return ReplyTo(321).code == 200; }));
  EXPECT_EQ(log.Count("Request not implemented(/Other/Thing)"), 1);
  // The tick's first pass pings.
  EXPECT_TRUE(Pump([&] { return gateway.Count("Ping") >= 1; }));
  // A second registration carries no reason any more.
  client->SendRegisterUser();
  ASSERT_TRUE(Pump([&] { return gateway.Count("RegisterUser") == 2; }));
  ASSERT_TRUE(gateway.WaitFor("RegisterUser", 2, &reg));
  EXPECT_EQ(reg.body.find("ReasonCode"), std::string::npos);
  EXPECT_TRUE(gateway.framing_error().empty()) << gateway.framing_error();
}

TEST_F(PeerConnectionClientTest, TrafficLogHoldsNoSecrets) {
  const test::ScratchDir scratch("vesk_packet_log");
  const std::string dir = scratch.path();
  LoggerConfig config;
  config.directory = dir + "/";
  config.encrypt = false;
  config.mac_text = [] { return std::string("00:11:22:33:44:55"); };
  PacketLog().SetConfig(config);
  ASSERT_TRUE(PacketLog().Open(false));
  gateway.ice_servers =
      R"([{"urls":["turn:127.0.0.1:3478"],"user_name":"turn-user-x","credential":"turn-pass-y"}])";
  SignIn();
  client->SendVerifySecurityCode("493817");
  auto room =
      window.AddGame("K2_TEST/u/x/3/secret" + std::to_string(getpid()), GRS_PEER_CONNECTING);
  room->room().room_id_ = "room-5";
  client->SendGetIceServers(room.get());
  client->SendToPeer(
      "Offer", 0, "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\na=ice-pwd:sdp-pwd-z\\r\\n\"}", "room-5");
  ASSERT_TRUE(Pump([&] { return gateway.Count("SendMessage") >= 1; }));
  ASSERT_TRUE(Pump([&] {
    return log.Count("RTC Init OK") + log.Count("Failed to initialize PeerConnection") > 0;
  })) << log.Text();
  room->Close();
  PacketLog().Close();
  std::ifstream in(dir + "/v1aP.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string traffic = text.str();
  EXPECT_NE(traffic.find("VerifySecurityCode"), std::string::npos);
  EXPECT_NE(traffic.find("IceServers"), std::string::npos);
  for (const char* secret : {"493817", "turn-user-x", "turn-pass-y", "sdp-pwd-z", "token-abc"})
    EXPECT_EQ(traffic.find(secret), std::string::npos) << secret;
}

TEST_F(PeerConnectionClientTest, BytesBehindTheKeyExchangeAreDecipheredInTheSameRead) {
  // The TokenKeyData reply (clear) and an enciphered request arrive in one
  // write; both are read without waiting for more bytes (the request, made
  // before this PC is registered, is refused).
  gateway.request_after_key_exchange = "/Other/AfterKeys";
  SignIn();
  ASSERT_TRUE(Pump([&] {
    return log.Count("Gateway request /Other/AfterKeys refused in State::STATE_DOING_AUTH") == 1;
  })) << log.Text();
  EXPECT_EQ(log.Count("Unknown Packet Read"), 0);
  EXPECT_EQ(log.Count("Request not implemented(/Other/AfterKeys)"), 0);
}

TEST_F(PeerConnectionClientTest, ConnectNeedsAToken) {
  client->Connect();
  EXPECT_EQ(client->state(), STATE_NOT_STARTED);
  EXPECT_EQ(Pending(), "no login info");
  EXPECT_EQ(log.Count("no login info authNToken_ is empty!!"), 1);
}

struct HandshakeFault {
  const char* name;
  std::function<void(test::SignalingFixture*, gateway::FakeGateway*, PeerConnectionClient*)> setup;
  const char* log_line;
  const char* notice;
};

TEST_F(PeerConnectionClientTest, HandshakeFaultsEndTheLogin) {
  const HandshakeFault faults[] = {
      {"session key with a small exponent",
       [](auto*, gateway::FakeGateway* g, PeerConnectionClient*) {
         g->On("LoginTokenStart", [](const Frame&) -> std::optional<Reply> {
           Reply r;
           // e = 3, n = 0xbb
           r.body =
               "<ServerRand>AAAA</ServerRand><ServerPublicKey>"
               "BAAAAAMAAAABAAAAuw==</ServerPublicKey><ServerSignature>AQ==</ServerSignature>";
           return r;
         });
       },
       "public exponent below 65537", "Login Failed"},
      {"session key signed by another key",
       [](auto*, gateway::FakeGateway* g, PeerConnectionClient*) {
         g->On("LoginTokenStart", [](const Frame&) -> std::optional<Reply> {
           Reply r;
           r.body =
               "<ServerRand>AAAA</ServerRand><ServerPublicKey>"
               "BAAAAAEAAQABAAAAuw==</ServerPublicKey><ServerSignature>AQ==</ServerSignature>";
           return r;
         });
       },
       "is not proven by the gateway key", "Login Failed"},
      {"reply without server random",
       [](auto*, gateway::FakeGateway* g, PeerConnectionClient*) {
         g->On("LoginTokenStart", [](const Frame&) -> std::optional<Reply> { return Reply{}; });
       },
       "without a usable ServerRand", "Login Failed"},
      {"token data refused",
       [](auto*, gateway::FakeGateway* g, PeerConnectionClient*) {
         g->On("TokenKeyData", [](const Frame&) -> std::optional<Reply> {
           return Reply{500, "Error", "", false, "", ""};
         });
       },
       "TokenKeyData failed", "Login Failed"},
      {"login refused",
       [](auto*, gateway::FakeGateway* g, PeerConnectionClient*) {
         g->On("LoginFinish", [](const Frame&) -> std::optional<Reply> {
           return Reply{400, "Refused", "", false, "", ""};
         });
       },
       "LoginFinish failed", nullptr},
      {"login without user id",
       [](auto*, gateway::FakeGateway* g, PeerConnectionClient*) {
         g->On("LoginFinish", [](const Frame&) -> std::optional<Reply> { return Reply{}; });
       },
       "LoginFinish failed", "Login Failed"},
      {"country lookup refused",
       [](auto*, gateway::FakeGateway* g, PeerConnectionClient*) {
         g->On("Lookup", [](const Frame&) -> std::optional<Reply> {
           return Reply{503, "Busy", "", false, "", ""};
         });
       },
       "ResponseCode error: 503", "Geoloc Lookup failed 503"},
  };
  for (const HandshakeFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    gateway.On("LoginTokenStart", nullptr);
    gateway.On("TokenKeyData", nullptr);
    gateway.On("LoginFinish", nullptr);
    gateway.On("Lookup", nullptr);
    client->set_gateway_public_key(gateway.GatewayKeyText());
    fault.setup(this, &gateway, client.get());
    const int before = log.Count(fault.log_line);
    token = "token-abc";
    client->Connect();
    ASSERT_TRUE(Pump([&] { return client->state() == STATE_NOT_CONNECTED; })) << log.Text();
    EXPECT_EQ(log.Count(fault.log_line), before + 1) << log.Text();
    const std::string notice = Pending();
    if (fault.notice)
      EXPECT_EQ(notice, fault.notice);
    else
      EXPECT_EQ(notice, platform::Utf16ToUtf8(GetLocalizedText(50)));
    EXPECT_TRUE(token.empty());
  }
  EXPECT_EQ(window.login_clears, 1);  // only the refused login drops the stored login
  EXPECT_EQ(gateway.Count("RegisterUser"), 0);
}

// Without a gateway key that can prove the gateway, nothing is sent to
// whoever answers at its address.
TEST_F(PeerConnectionClientTest, AKeyThatCannotProveTheGatewayStopsTheSignInBeforeAnyByte) {
  std::vector<uint8_t> weak = gateway::FromBase64(gateway.GatewayKeyText());
  ASSERT_EQ(weak.size(), 268u);
  weak[4] = 3;  // e = 3: anyone could forge the proof
  weak[5] = weak[6] = weak[7] = 0;
  const struct {
    const char* name;
    std::string key;
    std::string reason;  // (its start)
  } keys[] = {
      {"missing", "", "No gateway key in config(key: gateway_public_key)"},
      {"malformed", "AAAA", "Malformed gateway key in config(key: gateway_public_key): "},
      {"small exponent", gateway::ToBase64(weak),
       "Gateway key in config(key: gateway_public_key) refused: public exponent below 65537"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    client->set_gateway_public_key(k.key);
    token = "token-abc";
    client->Connect();
    EXPECT_EQ(client->state(), STATE_NOT_CONNECTED);
    EXPECT_EQ(log.Count("Error: Sign-in stopped: " + k.reason), 1) << log.Text();
    // The person is told why, not only that the sign-in failed.
    const std::string shown = Pending();
    EXPECT_EQ(shown.rfind("Login Failed\n" + k.reason, 0), 0u) << shown;
    EXPECT_TRUE(token.empty());
  }
  Idle(200);
  EXPECT_EQ(gateway.connections(), 0);
  // The deployment's key signs the gateway in.
  client->set_gateway_public_key(gateway.GatewayKeyText());
  SignIn();
}

TEST_F(PeerConnectionClientTest, SplitAndMergedWritesAreReadWhole) {
  gateway.SetSplitWrites(3, 1);
  SignIn();  // every reply of the handshake arrives three bytes at a time
  gateway.SetSplitWrites(0);
  // Two requests and a reply in one write: all handled in order.
  gateway.HoldWrites();
  gateway.SendRequest("/Other/One", "<Request/>", 41);
  gateway.SendRequest("/Other/Two", "<Request/>", 42);
  gateway.Flush();
  ASSERT_TRUE(Pump([&] { return log.Count("Request not implemented(/Other/Two)") == 1; }));
  EXPECT_EQ(log.Count("Request not implemented(/Other/One)"), 1);
  EXPECT_EQ(client->state(), STATE_CONNECTED);
}

struct BadInput {
  const char* name;
  std::string bytes;
  const char* reason;
};

TEST_F(PeerConnectionClientTest, MalformedInputEndsTheConnectionAtOnce) {
  const BadInput inputs[] = {
      {"garbage", "\x17\x03\x01 garbage\r\n\r\n", "unknown method or version"},
      {"oversize body", "STS/1.0 200 OK\r\ns: 1R\r\nl: 70000\r\n\r\n", "body length over"},
      {"header without colon", "STS/1.0 200 OK\r\nbroken header\r\n\r\n",
       "header line without colon"},
      {"letter in the length", "STS/1.0 200 OK\r\nl: 4x\r\n\r\n", "length header is not a number"},
  };
  for (const BadInput& input : inputs) {
    SCOPED_TRACE(input.name);
    SignIn();
    const int before = log.Count("Unknown Packet Read");
    gateway.SendRaw(input.bytes);
    ASSERT_TRUE(Pump([&] { return client->state() == STATE_NOT_CONNECTED; })) << log.Text();
    EXPECT_EQ(log.Count("Unknown Packet Read"), before + 1);
    EXPECT_EQ(log.Count(input.reason), 1) << log.Text();
    EXPECT_EQ(client->pending_transactions(), 0u);
  }
}

TEST_F(PeerConnectionClientTest, RepliesNobodyAskedForAreDropped) {
  SignIn();
  gateway.SendRaw(gateway::WriteReply(9999, 200, "OK", "<R/>"));
  // A reply without "s" reads as sequence 0.
  gateway.SendRaw("STS/1.0 200 OK\r\nl: 0\r\n\r\n");
  ASSERT_TRUE(Pump([&] { return log.Count("Not found in TransactionMap(0)") == 1; }));
  EXPECT_EQ(log.Count("Not found in TransactionMap(9999)"), 1);
  EXPECT_EQ(client->state(), STATE_CONNECTED);
  // A request without "s" is handled but not answered.
  gateway.SendRequest("/Other/Quiet", "<Request/>", 0);
  ASSERT_TRUE(Pump([&] { return log.Count("Request not implemented(/Other/Quiet)") == 1; }));
  Idle(100);
  for (const Frame& f : gateway.Received())
    EXPECT_FALSE(!f.request && f.seq == 0);
  // A body that is not XML gets a 400.
  gateway.SendRequest("/VeskSignaling/NotifySignaling", "<Request><unclosed>", 77);
  ASSERT_TRUE(Pump([&] { return ReplyTo(77).code != 0; }));
  EXPECT_EQ(ReplyTo(77).code, 400);
  EXPECT_EQ(ReplyTo(77).text, "request msg error");
}

TEST_F(PeerConnectionClientTest, ResetAfterRegistrationFailsOver) {
  SignIn();
  gateway.ResetConnection();
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_FAILOVER; })) << log.Text();
  EXPECT_EQ(window.saved_code, 10054);
  EXPECT_EQ(log.Count("STATE_FAILOVERING"), 1);
  EXPECT_EQ(window.clears, 0);  // a failover keeps the rooms
  // The next login restores the registration.
  token = "token-2";
  client->Connect();
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_CONNECTED; })) << log.Text();
  Frame restore;
  ASSERT_TRUE(gateway.WaitFor("RestoreUser", 1, &restore));
  EXPECT_NE(restore.body.find("<PeerId>peer-77</PeerId>"), std::string::npos);
}

TEST_F(PeerConnectionClientTest, RefusedAndSilentGatewaysEndTheAttempt) {
  gateway.StopListening();
  Idle(50);
  token = "t";
  client->Connect();
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_NOT_CONNECTED; })) << log.Text();
  EXPECT_EQ(log.Count("Relvon connection refused"), 1);
  EXPECT_EQ(Pending(), platform::Utf16ToUtf8(GetLocalizedText(1)));
}

TEST_F(PeerConnectionClientTest, ALoginThatGetsNoAnswerEndsAtItsDeadline) {
  gateway.On("LoginTokenStart", [](const Frame&) -> std::optional<Reply> {
    Reply r;
    r.drop = true;
    return r;
  });
  client->set_login_deadline_ms(300);
  token = "t";
  client->Connect();
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_NOT_CONNECTED; })) << log.Text();
  EXPECT_EQ(log.Count("The gateway login did not finish within"), 1);
  EXPECT_EQ(Pending(), "Login Failed");
  EXPECT_TRUE(token.empty());
}

TEST_F(PeerConnectionClientTest, ReRegistrationAfterLostRegistrationAtMostOncePer25s) {
  SignIn();
  gateway.On("SetLogData", [](const Frame&) -> std::optional<Reply> {
    return Reply{500, "Error", "", false, "", "code=\"25796\""};
  });
  const int clears = window.clears;
  client->SendSetLogData(4, "gc", "app", "room", "");
  ASSERT_TRUE(Pump([&] { return gateway.Count("RegisterUser") == 2; })) << log.Text();
  EXPECT_EQ(window.clears, clears + 1);
  Advance(10000);
  client->SendSetLogData(4, "gc", "app", "room", "");
  ASSERT_TRUE(Pump([&] { return log.Count("SetLogData:ResponseCode error: 500") >= 3; }));
  Idle(100);
  EXPECT_EQ(gateway.Count("RegisterUser"), 2);
  Advance(16000);
  client->SendSetLogData(4, "gc", "app", "room", "");
  ASSERT_TRUE(Pump([&] { return gateway.Count("RegisterUser") == 3; }));
}

TEST_F(PeerConnectionClientTest, GatewayLogoutNoticeUnregistersWithItsReason) {
  SignIn();
  gateway.SendRequest("/Presence/UserLogout", "<Request><Reason>2</Reason></Request>", 55);
  ASSERT_TRUE(Pump([&] { return gateway.Count("UnregisterUser") == 1; })) << log.Text();
  EXPECT_EQ(window.login_clears, 1);
  Frame unregister;
  ASSERT_TRUE(gateway.WaitFor("UnregisterUser", 1, &unregister));
  EXPECT_EQ(unregister.body,
            "<Request>\n<UserType>0</UserType>\n<ServiceType>0</ServiceType>\n"
            "<ReasonCode>2010</ReasonCode></Request>\n");
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_NOT_CONNECTED; }));
  EXPECT_TRUE(gateway.WaitFor("LogoutMyClient", 1));
  EXPECT_EQ(Pending(), platform::Utf16ToUtf8(GetLocalizedText(51)));
}

TEST_F(PeerConnectionClientTest, DisconnectEndsOnTimeAgainstASilentGateway) {
  // Real time: the shutdown drain of start-up waits at most 10 s.
  client->set_clock(nullptr);
  SignIn();
  auto room = window.AddGame("K2_TEST/u/x/3/silent" + std::to_string(getpid()), GRS_IN_ROOM);
  room->room().room_id_ = "room-5";
  gateway.On("UnregisterUser", [](const Frame&) -> std::optional<Reply> {
    Reply r;
    r.drop = true;
    return r;
  });
  client->set_logout_reason(kLogoutByUser);
  const auto start = std::chrono::steady_clock::now();
  client->StopClient();
  EXPECT_EQ(client->state(), STATE_DISCONNECTING);
  const bool done = rtc::PumpMessagesUntil(
      start + std::chrono::seconds(10), [&] { return client->state() >= STATE_CONNECTING; },
      [](rtc::Msg*) {});
  // Ended by the unregister deadline (5 s), inside the drain: the only bound
  // here is the one the start-up's drain sets.
  EXPECT_TRUE(done);
  EXPECT_EQ(client->state(), STATE_NOT_CONNECTED);
  EXPECT_EQ(room->room().room_state_, GRS_INIT);  // closed on the way out
  EXPECT_EQ(gateway.Count("UnregisterUser"), 1);  // sent once, not every pass
  EXPECT_EQ(log.Count("No UnregisterUser reply within 5 s"), 1);
}

TEST_F(PeerConnectionClientTest, ALogoutInProgressEndsAsALogout) {
  SignIn();
  // A registration and a report whose replies come only once the logout
  // has begun: the first answered, the second refused as a lost registration.
  std::atomic<int> register_seq{0};
  std::atomic<int> report_seq{0};
  gateway.On("RegisterUser", [&](const Frame& f) -> std::optional<Reply> {
    register_seq = f.seq;
    return Dropped();
  });
  gateway.On("SetLogData", [&](const Frame& f) -> std::optional<Reply> {
    report_seq = f.seq;
    return Dropped();
  });
  client->SendRegisterUser();
  client->SendSetLogData(4, "gc", "app", "room", "");
  ASSERT_TRUE(Pump([&] { return register_seq != 0 && report_seq != 0; }));
  client->set_logout_reason(kLogoutByUser);
  client->StopClient();
  ASSERT_EQ(client->state(), STATE_DISCONNECTING);
  gateway.SendRaw(gateway::WriteReply(register_seq, 200, "OK", "<R><PeerId>peer-77</PeerId></R>"));
  gateway.SendRaw(gateway::WriteReply(report_seq, 500, "Error", "<R code=\"25796\"/>"));
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_NOT_CONNECTED; })) << log.Text();
  EXPECT_EQ(gateway.Count("UnregisterUser"), 1);
  EXPECT_EQ(gateway.Count("RegisterUser"), 2);  // the login's and the held one
  EXPECT_EQ(log.Count("RegisterUser answered while logging out"), 1);
  EXPECT_EQ(log.Count("Not registering again in State::STATE_DISCONNECTING"), 1);
}

TEST_F(PeerConnectionClientTest, ThePeerIdEndsWithItsRegistration) {
  SignIn();
  client->StopClient();
  ASSERT_TRUE(Pump([&] { return client->state() == STATE_NOT_CONNECTED; })) << log.Text();
  EXPECT_EQ(client->peer_id(), "");
  // The next login's handshake is cut by a reset: there is no registration
  // to fail over to.
  gateway.On("LoginTokenStart", [&](const Frame&) -> std::optional<Reply> {
    gateway.ResetConnection();
    return Dropped();
  });
  token = "token-2";
  client->Connect();
  ASSERT_TRUE(Pump([&] {
    return gateway.Count("LoginTokenStart") == 2 && client->state() == STATE_NOT_CONNECTED;
  })) << log.Text();
  EXPECT_EQ(log.Count("STATE_FAILOVERING"), 0);
  gateway.On("LoginTokenStart", nullptr);
  SignIn();
  EXPECT_EQ(gateway.Count("RestoreUser"), 0);
  EXPECT_EQ(gateway.Count("RegisterUser"), 2);
}

TEST_F(PeerConnectionClientTest, SecurityCodeResultsReachTheWindow) {
  SignIn();
  const struct {
    Reply reply;
    std::vector<std::pair<int, int>> results;
  } cases[] = {
      {Reply{}, {{200, 0}}},
      {Reply{400, "Wrong", "", false, "", "code=\"7\""}, {{400, 7}}},
      {Reply{400, "Wrong", "", false, "", "CODE=\"12\""}, {{400, 12}}},
      {Reply{400, "Wrong", "", false, "", ""}, {}},
      {Reply{400, "Wrong", "", false, "", "code=\"x\""}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    window.results.clear();
    const Reply reply = c.reply;
    gateway.On("VerifySecurityCode",
               [reply](const Frame&) -> std::optional<Reply> { return reply; });
    EXPECT_EQ(client->SendVerifySecurityCode("493817"), 1);
    ++n;
    ASSERT_TRUE(Pump([&] { return gateway.Count("VerifySecurityCode") == n; }));
    // A request behind the reply: once it is answered, the reply was read.
    gateway.SendRequest("/Other/Sync", "<Request/>", 900 + n);
    ASSERT_TRUE(Pump([&] { return ReplyTo(900 + n).code != 0; }));
    EXPECT_EQ(window.results, c.results);
  }
}

// The gateway stops reading for a while: the agent's messages wait in its
// output queue and then arrive whole and in order.
TEST_F(PeerConnectionClientTest, ASlowGatewayGetsEveryMessageWholeAndInOrder) {
  SignIn();
  gateway.PauseReading(true);
  Idle(50);
  constexpr int kMessages = 45;  // about 900 KB, more than the socket buffers hold
  std::vector<std::string> sent;
  for (int i = 0; i < kMessages; ++i) {
    sent.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                   std::string(20000, static_cast<char>('a' + i % 26)) + "\"}");
    EXPECT_TRUE(client->SendToPeer("Offer", 0, sent.back(), "room-5")) << i;
  }
  Idle(300);
  EXPECT_EQ(gateway.Count("SendMessage"), 0);
  gateway.PauseReading(false);
  ASSERT_TRUE(Pump([&] { return gateway.Count("SendMessage") == kMessages; })) << log.Text();
  int i = 0;
  for (const Frame& f : gateway.Received()) {
    if (f.command != "SendMessage")
      continue;
    EXPECT_EQ(gateway::ElementOf(f.body, "Value"), "\n" + sent[i]) << i;
    ++i;
  }
  EXPECT_TRUE(gateway.framing_error().empty()) << gateway.framing_error();
  EXPECT_EQ(client->state(), STATE_CONNECTED);
}

}  // namespace
}  // namespace vesk

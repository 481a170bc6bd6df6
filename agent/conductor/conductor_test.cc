#include "agent/conductor/conductor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/conductor/conductor_messages.h"
#include "agent/conductor/conductor_test_support.h"
#include "common/src/config_values.h"
#include "common/src/encoder/hardware_encoder.h"
#include "common/src/encoder/test_hardware_encoder.h"
#include "common/src/viewer_requests.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using rtc::test::PumpUntil;

constexpr GameKey kK1Game = static_cast<GameKey>(1);

// A Conductor over a test game (not writing), with recording fakes.
class ConductorTest : public ::testing::Test {
 protected:
  ConductorTest()
      : entry_("K2_UNIT/user/x/3/" + std::to_string(getpid()) + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        game_(entry_, 320, 240) {
    rtc::Thread::WrapCurrent();
    conductor_ = test::MakeLoopbackConductor(entry_, &client_, &main_window_, &link_);
    EXPECT_TRUE(conductor_);
  }
  ~ConductorTest() override { conductor_.reset(); }

  void Init() { ASSERT_EQ(conductor_->InitRTC("[]"), EINITRTC_OK); }
  void Message(const std::string& text) { conductor_->OnMessage(rtc::DataBuffer(text)); }
  std::vector<std::string> Handlers() {
    std::vector<std::string> out;
    for (auto& call : link_.calls)
      out.push_back(call.handler + ":" + call.text);
    return out;
  }

  test::MainLogCapture log_;
  std::string entry_;
  test::TestGame game_;
  test::FakeClient client_;
  test::FakeMainWnd main_window_;
  test::FakeGameLink link_;
  std::shared_ptr<Conductor> conductor_;
};

TEST_F(ConductorTest, InitRtcResults) {
  // The game window check comes first and builds nothing.
  link_.window = EINITRTC_WINDOW_MINIMIZED;
  EXPECT_EQ(conductor_->InitRTC("[]"), EINITRTC_WINDOW_MINIMIZED);
  EXPECT_EQ(conductor_->peer_connection(), nullptr);
  link_.window = ERRORCODE_SUCCESS;

  EXPECT_EQ(conductor_->InitRTC("[{\"urls\":"), EINITRTC_ICE_PARSING_ERROR);
  EXPECT_NE(log_.Text().find("Error: Ice servers info parsing error\n"), std::string::npos);
  conductor_->Close();

  // A TURN server without credentials is refused by the peer connection.
  EXPECT_EQ(conductor_->InitRTC(R"([{"urls":["turn:127.0.0.1:3478"]}])"), EINITRTC_CONN_INIT_ERROR);
  EXPECT_NE(log_.Text().find("Error: CreatePeerConnection failed"), std::string::npos);
  conductor_->Close();

  EXPECT_EQ(conductor_->InitRTC(R"([{"urls":["stun:127.0.0.1:3478"],"user_name":"u",
                                     "credential":1}])"),
            EINITRTC_OK);
  EXPECT_EQ(conductor_->peer_connection()->GetConfiguration().servers.size(), 1u);
  EXPECT_EQ(conductor_->InitRTC("[]"), EINITRTC_ALREADY_CONNECTED);
  conductor_->Close();
  // Closed and built again; a non-array list means no servers. The new audio
  // device module is handed to the factory, which initialises it, and is
  // terminated when the session closes (traced in the main log at the
  // detailed level, nothing on standard output).
  MutableSettingsForStartup().log_level = 2;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(conductor_->InitRTC("{\"urls\":[\"stun:127.0.0.1\"]}"), EINITRTC_OK);
  EXPECT_TRUE(conductor_->peer_connection()->GetConfiguration().servers.empty());
  conductor_->Close();
  MutableSettingsForStartup().log_level = 1;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  for (const char* call : {"Create()", "Initialize()", "SetSendBuffer()", "Init()", "Terminate()"})
    EXPECT_EQ(log_.Count(std::string("AudioDeviceModule::") + call), 1) << call << log_.Text();
}

TEST_F(ConductorTest, ConfigurationAndAudioTrackFollowSettingsAndSwitches) {
  AgentSettings& settings = MutableSettingsForStartup();
  const AgentSettings saved = settings;
  for (const char* text : {"", "true", "false", "xyz"}) {
    SCOPED_TRACE(text);
    settings.cpu_adaptation = text;
    Init();
    const rtc::RTCConfiguration config = conductor_->peer_connection()->GetConfiguration();
    EXPECT_EQ(config.cpu_adaptation(), std::string(text).empty() || std::string(text) == "true");
    EXPECT_EQ(config.candidate_network_policy,
              rtc::CandidateNetworkPolicy::kCandidateNetworkPolicyLowCost);
    EXPECT_EQ(config.continual_gathering_policy, rtc::ContinualGatheringPolicy::GATHER_CONTINUALLY);
    conductor_->Close();
  }
  settings = saved;

  struct Case {
    bool audio_switch;
    uint8_t audio_ready;
    bool track_enabled;
  } cases[] = {{true, 1, true}, {true, 0, false}, {false, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.audio_switch << " " << int{c.audio_ready});
    GetViewerRequests().audio_track = c.audio_switch;
    game_.info()->audio_ready = c.audio_ready;
    Init();
    EXPECT_EQ(conductor_->audio_enabled(), c.audio_switch);
    int audio_tracks = 0;
    for (auto& transceiver : conductor_->peer_connection()->GetTransceivers()) {
      if (transceiver->media_type() != rtc::MediaType::MEDIA_TYPE_AUDIO)
        continue;
      ++audio_tracks;
      EXPECT_EQ(transceiver->sender()->track()->enabled(), c.track_enabled);
    }
    EXPECT_EQ(audio_tracks, 1);
    conductor_->Close();
  }
  GetViewerRequests().audio_track = false;
}

TEST_F(ConductorTest, CloseWithoutSessionReportsNothingAndRepeats) {
  conductor_->Close();
  conductor_->Close();
  EXPECT_TRUE(client_.log_data.empty());
  EXPECT_TRUE(link_.game_records.empty());
  EXPECT_EQ(link_.rooms_closed, 0);
  EXPECT_EQ(main_window_.ended, 0);
  EXPECT_EQ(conductor_->GetCaptureStatus(), ECSR_OK);
  conductor_->SendDataChannelMessage("{\"command\":\"x\"}");  // no channel: nothing
  EXPECT_EQ(log_.Text().find("ZEBOK"), std::string::npos);
  EXPECT_EQ(LeaveRoomReasonToString(4), "LEAVEROOM_REASON::LRR_INIT_CAPTURE_FAIL (4)");
  EXPECT_EQ(LeaveRoomReasonToString(9), "9");
  EXPECT_EQ(GameRoomStateToString(34), "GameRoomState::GRS_PEER_CONNECTED (34)");
}

TEST_F(ConductorTest, OfferCodecOrderFollowsHardwareWish) {
  for (bool hardware : {false, true}) {
    SCOPED_TRACE(hardware);
    GetViewerRequests().hardware_encoding = hardware;
    Init();
    client_.sent.clear();
    conductor_->CreateOffer();
    ASSERT_TRUE(PumpUntil([&] { return !client_.sent.empty(); }));
    EXPECT_EQ(client_.sent[0].first, "Offer");
    Json::Value offer;
    ASSERT_TRUE(platform::ParseJson(client_.sent[0].second, &offer, nullptr));
    EXPECT_EQ(offer["type"].asString(), "offer");
    const std::string sdp = offer["sdp"].asString();
    EXPECT_EQ(conductor_->offer_sdp(), sdp);
    const auto sections = rtc::ParseMediaSections(sdp);
    for (const auto& section : sections) {
      if (section.media != "video")
        continue;
      ASSERT_FALSE(section.payload_types.empty());
      const std::string rtpmap = "a=rtpmap:" + std::to_string(section.payload_types[0]) + " ";
      const size_t at = sdp.find(rtpmap);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(sdp.substr(at + rtpmap.size(), 4) == "H264", hardware);
    }
    conductor_->Close();
  }
  GetViewerRequests().hardware_encoding = false;
}

TEST_F(ConductorTest, ConnectionChangesMoveTheRoom) {
  using S = rtc::PeerConnectionState;
  struct Case {
    const char* name;
    GameRoomState from;
    S state;
    int32_t client_state;
    int32_t view_type;
    GameKey key;
    GameRoomState to;
    LEAVEROOM_REASON reason;
    int pumps, started, viewer_counts;
    bool record_0x101;
  } cases[] = {
      {"connected", GRS_PEER_CONNECTING, S::kConnected, 7, 0, ECK_NULL, GRS_PEER_CONNECTED,
       LRR_ACCOUNT_CHANGE, 1, 1, 0, true},
      {"connected, web viewer of a K1 game", GRS_PEER_CONNECTING, S::kConnected, 7, 1, kK1Game,
       GRS_PEER_CONNECTED, LRR_ACCOUNT_CHANGE, 1, 1, 0, false},
      {"connected in room", GRS_IN_ROOM, S::kConnected, 7, 0, ECK_NULL, GRS_IN_ROOM,
       LRR_ACCOUNT_CHANGE, 0, 0, 0, false},
      {"connected twice", GRS_PEER_CONNECTED, S::kConnected, 7, 0, ECK_NULL, GRS_PEER_CONNECTED,
       LRR_ACCOUNT_CHANGE, 0, 0, 0, false},
      {"failed", GRS_PEER_CONNECTED, S::kFailed, 7, 0, ECK_NULL, GRS_LEAVE_ROOM,
       LRR_WEBRTC_DISCONNECT, 0, 0, 1, false},
      {"disconnected while disconnecting", GRS_PEER_CONNECTING, S::kDisconnected, 8, 0, ECK_NULL,
       GRS_LEAVE_ROOM, LRR_ACCOUNT_CHANGE, 0, 0, 1, false},
      {"closed while not connected", GRS_PEER_CONNECTED, S::kClosed, 2, 0, ECK_NULL, GRS_LEAVE_ROOM,
       LRR_ACCOUNT_CHANGE, 0, 0, 1, false},
      {"failed after leaving", GRS_LEAVE_ROOM, S::kFailed, 7, 0, ECK_NULL, GRS_LEAVE_ROOM,
       LRR_ACCOUNT_CHANGE, 0, 0, 0, false},
      {"connecting only logs", GRS_PEER_CONNECTING, S::kConnecting, 7, 0, ECK_NULL,
       GRS_PEER_CONNECTING, LRR_ACCOUNT_CHANGE, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init();
    client_ = test::FakeClient();
    client_.client_state = c.client_state;
    main_window_ = test::FakeMainWnd();
    link_.game_records.clear();
    conductor_->room().room_state_ = c.from;
    conductor_->room().leave_reason_ = LRR_ACCOUNT_CHANGE;
    conductor_->set_view_type(c.view_type);
    conductor_->room().game_key_ = c.key;
    const int pumps = conductor_->pump_count();
    conductor_->OnConnectionChange(c.state);
    EXPECT_EQ(conductor_->room().room_state_, c.to);
    EXPECT_EQ(conductor_->room().leave_reason_, c.reason);
    EXPECT_EQ(conductor_->pump_count() - pumps, c.pumps);
    EXPECT_EQ(main_window_.started, c.started);
    EXPECT_EQ(client_.Count(1), c.started);
    EXPECT_EQ(client_.viewer_counts, c.viewer_counts);
    EXPECT_EQ(std::count(link_.game_records.begin(), link_.game_records.end(), 0x101u),
              c.record_0x101 ? 1 : 0);
    conductor_->room().room_state_ = GRS_IN_ROOM;  // as the signaling client does before closing
    const int closed = link_.rooms_closed;
    conductor_->Close();
    EXPECT_EQ(conductor_->pump_count(), 0);
    EXPECT_EQ(link_.rooms_closed, closed + 1);  // the game link drops the room's waiting input
  }
  EXPECT_NE(log_.Text().find("Conductor::OnConnectionChange, NewState(kFailed), ConductorId(0), "
                             "PrevState(GameRoomState::GRS_PEER_CONNECTED (34))"),
            std::string::npos);
}

TEST_F(ConductorTest, DataChannelObjectLoop) {
  Init();
  struct Case {
    const char* name;
    int32_t view_type;
    VESK_ROOM_TYPE room_type;
    std::vector<std::string> messages;
    std::vector<std::string> handled;
  } cases[] = {
      {"two objects, in order",
       0,
       VESK_ROOM_TYPE_APP,
       {R"(xx{"command":"keyInput"}{"command":"textInput"})"},
       {"HandleNamedKeyInput:keyInput", "HandleTextInput:textInput"}},
      {"split object",
       0,
       VESK_ROOM_TYPE_APP,
       {R"({"command":"Vkey)", R"(Input"} {)"},
       {"HandleVkeyInput:VkeyInput"}},
      {"nested objects are whole",
       0,
       VESK_ROOM_TYPE_APP,
       {R"(}{"a":{"b":1},"command":"textInput"}{"command":"actionEvent"})"},
       {"HandleTextInput:textInput", "HandleActionEvent:actionEvent"}},
      {"braces and quotes inside a text",
       0,
       VESK_ROOM_TYPE_APP,
       {R"({"command":"textInput","text":"a}b{\"}"})", R"({"command":"actionEvent"})"},
       {"HandleTextInput:textInput", "HandleActionEvent:actionEvent"}},
      {"not JSON",
       0,
       VESK_ROOM_TYPE_APP,
       {R"({"command":textInput}{"command":"textInput"})"},
       {"HandleTextInput:textInput"}},
      {"phone commands",
       0,
       VESK_ROOM_TYPE_APP,
       {R"({"command":"VjoystickInput"}{"command":"webShowState"}{"command":"KeyInput"}{"x":1})"},
       {"HandleVjoystickInput:VjoystickInput"}},
      {"web commands",
       1,
       VESK_ROOM_TYPE_APP,
       {R"({"command":"keyInput"}{"command":"VkeyInput"}{"command":"actionEvent"})"},
       {"HandleKeyInput:keyInput", "HandleActionEvent:actionEvent"}},
      {"mouse_ in a web viewer's JSON is JSON",
       1,
       VESK_ROOM_TYPE_APP,
       {R"({"command":"keyInput"} mouse_move,1,2 {"command":"textInput","text":"mouse_1"})"},
       {"HandleKeyInput:keyInput", "HandleTextInput:textInput"}},
      {"a web viewer's mouse text is a message of its own",
       1,
       VESK_ROOM_TYPE_APP,
       {R"({"command":"keyIn)", R"(put"})", " mouse_2_0_10_10_5_5"},
       {"HandleKeyInput:keyInput", "HandleMouseText: mouse_2_0_10_10_5_5"}},
      {"web share room ignores input",
       1,
       VESK_ROOM_TYPE_WEB_SHARE,
       {R"({"command":"keyInput"} mouse_x)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.calls.clear();
    conductor_->set_view_type(c.view_type);
    conductor_->room().room_type_ = c.room_type;
    for (const std::string& m : c.messages)
      Message(m);
    EXPECT_EQ(Handlers(), c.handled);
    // Whatever object a case leaves open is closed (an empty object).
    conductor_->set_view_type(0);
    conductor_->room().room_type_ = VESK_ROOM_TYPE_APP;
    Message("}");
  }
  EXPECT_NE(log_.Text().find("Warning: data chn. msg parsing error(1)(21 bytes)\n"),
            std::string::npos);
  link_.mouse_result = false;
  conductor_->set_view_type(1);
  Message("mouse_down,5,5");
  EXPECT_NE(log_.Text().find("mouse event proc fail!! data = (14 bytes)"), std::string::npos);
}

TEST_F(ConductorTest, UnhandledInputWarnsAFewTimesPerProcess) {
  // No peer connection: every object is dropped.
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 20; ++i)
      text += "{\"command\":\"keyInput\"}";
    return text;
  }();
  Message(objects);
  const int first = log_.Count("Warning: can't handle onmessage");
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 7);
  auto second = Conductor::Create(&client_, &main_window_, &link_);
  second->OnMessage(rtc::DataBuffer(objects));
  EXPECT_EQ(log_.Count("Warning: can't handle onmessage") - first, 1);
  EXPECT_TRUE(link_.calls.empty());
}

// A viewer that sends nothing but bad input cannot flood the log: the first
// line of each kind is written, then a count at most once a second, and the
// viewer's own text never.
TEST_F(ConductorTest, BadViewerInputIsLoggedOncePerKindAndSecond) {
  Init();
  conductor_->set_view_type(1);
  link_.mouse_result = false;
  const size_t before = log_.Text().size();
  for (int i = 0; i < 1500; ++i) {
    Message(R"({"command":secret-typed-text})");
    Message("mouse_secret-typed-text");
  }
  EXPECT_EQ(log_.Count("Warning: data chn. msg parsing error(1)"), 1);
  EXPECT_EQ(log_.Count("mouse event proc fail!!"), 1);
  EXPECT_EQ(log_.Count("secret-typed-text"), 0);
  EXPECT_LT(log_.Text().size() - before, 2000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Message(R"({"command":secret-typed-text})");
  EXPECT_EQ(log_.Count("(1500 like it since the last such line)"), 1) << log_.Text();
}

TEST_F(ConductorTest, BadViewerInputIsRefusedAndLogged) {
  Init();
  // Oversized and unterminated input is dropped; later input still works.
  Message(std::string(Conductor::kMaxChannelText + 1, 'x'));
  EXPECT_NE(log_.Text().find("Error: data channel message of 65537 bytes dropped"),
            std::string::npos);
  Message("{" + std::string(40000, 'a'));
  Message(std::string(40000, 'b'));
  EXPECT_NE(log_.Text().find("Error: data channel input without an object end, 40001 bytes "
                             "dropped"),
            std::string::npos);
  // Nesting deeper than the JSON reader goes is one refused message.
  Message("{\"command\":" + std::string(3000, '[') + "}");
  EXPECT_NE(log_.Text().find("Warning: data chn. msg parsing error(1)(3012 bytes)"),
            std::string::npos);
  static const char kBinary[] = "\x00\xff garbage {\"command\":\"textInput\"}";
  Message(std::string(kBinary, sizeof(kBinary) - 1));
  EXPECT_EQ(Handlers(), std::vector<std::string>{"HandleTextInput:textInput"});

  // A web viewer's screen size must be sensible.
  conductor_->set_view_type(1);
  Message(R"({"command":"webShowState","state":"Sub","screenWidth":1080,"screenHeight":1920})");
  EXPECT_EQ(conductor_->show_state().screen_width, 1080);
  for (const char* bad :
       {R"({"command":"webShowState","state":"Sub","screenWidth":0,"screenHeight":1920})",
        R"({"command":"webShowState","state":"Sub","screenWidth":100000,"screenHeight":100})"}) {
    Message(bad);
    EXPECT_EQ(conductor_->show_state().screen_width, 1080);
    EXPECT_EQ(conductor_->show_state().screen_height, 1920);
  }
  EXPECT_EQ(log_.Count("Error: webShowState refused"), 2);

  // Malformed signaling texts.
  struct Case {
    std::string text;
    const char* line;
  } cases[] = {
      {"", "Warning: No message OnRTCMessage"},
      {"{\"type\":", "Warning: Received message parsing error\n"},
      {"{\"type\":" + std::string(3000, '[') + "}", "Warning: Received message parsing error\n"},
      {R"({"type":"bye"})", "Error: Received unknown message: bye"},
      {R"({"type":"answer"})", "Error: Can't parse received session description message."},
      {R"({"type":"answer","sdp":"garbage"})",
       "Error: Can't parse received session description message. SdpParseError was: "},
      {R"({"type":"","id":"0","label":"1a","candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})",
       "Conductor::OnRTCMessage Can't parse received message."},
      {R"({"label":0,"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})",
       "Conductor::OnRTCMessage Can't parse received message."},
      {R"({"id":"0","label":0,"candidate":"candidate:garbage"})",
       "Conductor::OnRTCMessage Can't parse received candidate message. SdpParseError was: "},
      // Well formed, but there is no remote description yet.
      {R"({"id":"0","label":0,"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host"})",
       "Conductor::OnRTCMessage Failed to apply the received candidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const int before = log_.Count(c.line);
    conductor_->OnRTCMessage(c.text);
    EXPECT_EQ(log_.Count(c.line), before + 1);
  }
  // Viewer text in a log line is cut.
  conductor_->OnRTCMessage("{\"type\":\"" + std::string(5000, 'z') + "\"}");
  const std::string text = log_.Text();
  EXPECT_NE(text.find("...(5000 bytes)"), std::string::npos);
  EXPECT_EQ(text.find(std::string(300, 'z')), std::string::npos);
  EXPECT_EQ(conductor_->peer_connection()->remote_description(), nullptr);
}

// A hardware encoder as the encoder adapter would report it.
class FakeHardwareEncoder : public test::TestHardwareEncoder {
 public:
  void SetEnableResize(bool enable) override { resize = enable; }
  void SetUseForceIdr(bool use) override { force_idr = use; }
  bool ApplyRates(const rtc::RateControlParameters&) override { return true; }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "nvenc_h264";
    info.is_hardware_accelerated = true;
    return info;
  }
  bool resize = true;
  bool force_idr = false;
};

class FakeSoftwareEncoder : public FakeHardwareEncoder {
 public:
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "OpenH264";
    info.is_hardware_accelerated = false;
    return info;
  }
};

TEST_F(ConductorTest, EncoderReportsOncePerKindAndPacketLossIsThrottled) {
  GetViewerRequests().hardware_encoding = true;
  Init();
  auto hardware = std::make_shared<FakeHardwareEncoder>();
  std::thread encoder_thread([&] {
    conductor_->OnEncoderCreated(hardware);
    conductor_->OnEncoderCreated(std::make_shared<FakeHardwareEncoder>());
    conductor_->OnEncoderCreated(std::make_shared<FakeSoftwareEncoder>());
    conductor_->OnEncoderCreated(std::make_shared<FakeSoftwareEncoder>());
    for (int i = 0; i < 10; ++i) {
      conductor_->OnPacketLossRateUpdate(0.0f);
      conductor_->OnPacketLossRateUpdate(0.25f);
    }
  });
  encoder_thread.join();
  EXPECT_TRUE(hardware->force_idr);  // VeskUseForceIdr defaults to on
  ASSERT_TRUE(PumpUntil([&] { return client_.Count(16) == 2; }));
  PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(client_.Count(16), 2);
  std::vector<std::string> reports;
  for (auto& d : client_.log_data)
    if (d.log_type == 16)
      reports.push_back(d.data);
  EXPECT_EQ(reports[0],
            "<ExtraData>\n<DataNum1>2</DataNum1>\n<DataNum2>1</DataNum2>\n<DataNum3>1</DataNum3>\n"
            "<DataNum4>-2</DataNum4>\n<DataNum5>-2</DataNum5>\n<DataNum6>-1</DataNum6>\n"
            "</ExtraData>\n");
  EXPECT_NE(reports[1].find("<DataNum1>1</DataNum1>\n<DataNum2>1</DataNum2>\n<DataNum3>0"),
            std::string::npos);
  EXPECT_EQ(log_.Count("Conductor::OnPacketLossRateUpdate - count: "), 1);

  // The latest encoder's resize switch follows the degradation preference
  // at the next local description; it is not reported again.
  hardware->resize = false;
  std::thread([&] { conductor_->OnEncoderCreated(hardware); }).join();
  conductor_->CreateOffer();
  ASSERT_TRUE(PumpUntil([&] { return !client_.sent.empty(); }));
  EXPECT_TRUE(hardware->resize);
  EXPECT_NE(log_.Text().find("[ENCODER] webrtc::HardwareEncoder::SetEnableResize - [nvenc_h264] 1"),
            std::string::npos);
  PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(client_.Count(16), 2);
  GetViewerRequests().hardware_encoding = false;
}

}  // namespace
}  // namespace vesk

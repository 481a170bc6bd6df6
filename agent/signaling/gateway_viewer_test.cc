// A viewer signalled through the gateway stand-in to a real Conductor of a
// running test game: the room is made, the viewer joins, the Conductor's
// offer and candidates travel as SendMessage requests through the gateway
// to the viewer, whose answer and candidates come back as the gateway's
// Answer and Candidate requests; the viewer decodes the stream; the viewer
// leaves; the agent signs out while a room is live. Once with the
// in-process webrtcbin viewer, once with headless Chromium on the viewer
// page.

#include <json/json.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "agent/signaling/signaling_test_support.h"
#include "common/src/viewer_requests.h"
#include "rtc/base/mutex.h"
#include "testing/viewer/chromium_runner.h"
#include "testing/viewer/signaling_relay.h"
#include "testing/viewer/webrtcbin_viewer.h"

namespace vesk {
namespace {

using gateway::Frame;
using gateway::Reply;

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value ParseText(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

class GatewayViewerTest : public test::SignalingFixture {
 protected:
  void SetUp() override {
    SignalingFixture::SetUp();
    MutableSettingsForStartup().support_room_types = {0};
    client->set_clock(nullptr);  // real time: the viewer's session runs on its own clock
    // A loaded machine may take longer than the 8 s the gateway's viewer gets.
    client->set_ice_timeout_ms(60000);
    GetViewerRequests().audio_track = true;
    entry_ = "K2_TEST/gc-1/x/3/viewer" + std::to_string(getpid()) +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    game_ = std::make_unique<test::TestGame>(entry_, 640, 360);
    game_->Start();
    AddAccount("gc-1");
  }
  void TearDown() override {
    SignalingFixture::TearDown();
    game_->Stop();
    GetViewerRequests().audio_track = false;
  }

  // Signs in and makes the game's room; returns its Conductor.
  std::shared_ptr<Conductor> MakeRoom() {
    SignIn();
    auto c = window.AddGame(entry_, GRS_MAKE_ROOMGROUP);
    rtc::PeerConnectionFactory::Options options;
    options.local_addresses = {"127.0.0.1"};
    c->set_factory_options(options);
    EXPECT_TRUE(Pump([&] { return c->room().room_state_ == GRS_IN_ROOM; })) << log.Text();
    return c;
  }

  // The message of the agent's SendMessage (its Value, entities decoded).
  static std::string ValueOf(const Frame& f) {
    std::string value = gateway::ElementOf(f.body, "Value");
    while (!value.empty() && (value.front() == '\n'))
      value.erase(0, 1);
    return value;
  }

  void SignOutWhileLive(const std::shared_ptr<Conductor>& c) {
    client->set_logout_reason(kLogoutByUser);
    client->StopClient();
    ASSERT_TRUE(Pump([&] { return client->state() == STATE_NOT_CONNECTED; })) << log.Text();
    EXPECT_EQ(c->peer_connection(), nullptr);
    Frame unregister;
    ASSERT_TRUE(gateway.WaitFor("UnregisterUser", 1, &unregister));
    EXPECT_NE(unregister.body.find("<ReasonCode>2011</ReasonCode>"), std::string::npos);
    EXPECT_TRUE(gateway.WaitFor("LogoutMyClient", 1));
    EXPECT_TRUE(gateway.framing_error().empty()) << gateway.framing_error();
  }

  // Relays between the gateway stand-in and an in-process viewer of room-1:
  // the agent's offer is answered, and candidates go both ways (the
  // viewer's once its answer went out).
  void RelayTo(viewer::WebrtcbinViewer* viewer) {
    auto send_candidate = [this](const std::string& json) {
      gateway.SendNotify("Candidate", "room-1", {gateway::EscapeText(json)});
    };
    gateway.On("SendMessage",
               [this, viewer, send_candidate](const Frame& f) -> std::optional<Reply> {
                 const std::string command = gateway::ElementOf(f.body, "Command");
                 const Json::Value message = ParseText(ValueOf(f));
                 if (command == "Offer") {
                   ++offers_;
                   Json::Value answer;
                   answer["type"] = "answer";
                   answer["sdp"] = viewer->AcceptOffer(message["sdp"].asString());
                   gateway.SendNotify("Answer", gateway::ElementOf(f.body, "RoomId"),
                                      {gateway::EscapeText(JsonText(answer))});
                   rtc::MutexLock lock(&candidates_mutex_);
                   answered_ = true;
                   for (const std::string& json : early_candidates_)
                     send_candidate(json);
                   early_candidates_.clear();
                 } else if (command == "Candidate") {
                   viewer->AddCandidate(message["label"].asInt(), message["candidate"].asString());
                 }
                 return std::nullopt;
               });
    viewer->SetCandidateCallback([this, send_candidate](int mline, const std::string& line) {
      Json::Value candidate;
      candidate["candidate"] = line;
      candidate["id"] = "";
      candidate["label"] = mline;
      rtc::MutexLock lock(&candidates_mutex_);
      if (answered_)
        send_candidate(JsonText(candidate));
      else
        early_candidates_.push_back(JsonText(candidate));
    });
  }
  // The agent's SendMessage requests of `command`, in order.
  std::vector<Frame> Messages(const std::string& command) {
    std::vector<Frame> out;
    for (const Frame& f : gateway.Received())
      if (f.request && f.command == "SendMessage" &&
          gateway::ElementOf(f.body, "Command") == command)
        out.push_back(f);
    return out;
  }

  std::string entry_;
  std::unique_ptr<test::TestGame> game_;
  std::atomic<int> offers_{0};
  rtc::Mutex candidates_mutex_;
  bool answered_ RTC_GUARDED_BY(candidates_mutex_) = false;
  std::vector<std::string> early_candidates_ RTC_GUARDED_BY(candidates_mutex_);
};

TEST_F(GatewayViewerTest, WebrtcbinViewerThroughTheGateway) {
  viewer::WebrtcbinViewer viewer;
  ASSERT_TRUE(viewer.Start());
  RelayTo(&viewer);

  auto c = MakeRoom();
  ASSERT_EQ(c->room().room_id_, "room-1");
  gateway.SendNotify("UserJoin", "room-1",
                     {"<DeviceAlias>phone</DeviceAlias><ViewType>0</ViewType>"});
  ASSERT_TRUE(Pump([&] {
    return c->room().room_state_ == GRS_PEER_CONNECTED && viewer.video_frames() >= 10;
  })) << log.Text();
  EXPECT_EQ(offers_, 1);
  EXPECT_EQ(viewer.video_width(), 640);
  EXPECT_GE(gateway.Count("GetIceServers"), 1);
  ASSERT_TRUE(Pump([&] { return viewer.audio_buffers() > 0; }));

  // The viewer leaves: the room stays made for the next one.
  gateway.SendNotify("LeaveRoom", "room-1", {});
  ASSERT_TRUE(Pump([&] { return c->room().room_state_ == GRS_IN_ROOM && !c->peer_connection(); }));
  viewer.SetCandidateCallback(nullptr);
  viewer.Stop();

  // Signed out while a room is live.
  SignOutWhileLive(c);
}

// The gateway refuses the first viewer its ICE servers: the room goes back to
// waiting, and the next viewer watches the game.
TEST_F(GatewayViewerTest, AViewerAfterAFailedSessionWatches) {
  viewer::WebrtcbinViewer viewer;
  ASSERT_TRUE(viewer.Start());
  RelayTo(&viewer);
  auto c = MakeRoom();
  std::atomic<int> asked{0};
  gateway.On("GetIceServers", [&asked](const Frame&) -> std::optional<Reply> {
    if (asked++ != 0)
      return std::nullopt;
    Reply refused;
    refused.code = 500;
    refused.text = "Error";
    return refused;
  });
  gateway.SendNotify("UserJoin", "room-1", {"<ViewType>0</ViewType>"});
  ASSERT_TRUE(Pump([&] { return log.Count("Getting ice servers failed") == 1; })) << log.Text();
  EXPECT_EQ(c->room().room_state_, GRS_IN_ROOM);
  gateway.SendNotify("UserJoin", "room-1", {"<ViewType>0</ViewType>"});
  ASSERT_TRUE(Pump([&] {
    return c->room().room_state_ == GRS_PEER_CONNECTED && viewer.video_frames() >= 5;
  })) << log.Text();
  EXPECT_EQ(asked, 2);
  viewer.SetCandidateCallback(nullptr);
  viewer.Stop();
}

// The viewer opens its channel and hears how many watch the game; then the
// game's capture stops: the viewer is told why, and the room is left with
// that reason.
TEST_F(GatewayViewerTest, ViewerCountAndAStoppedCapture) {
  viewer::WebrtcbinViewer viewer;
  ASSERT_TRUE(viewer.Start());
  RelayTo(&viewer);
  auto c = MakeRoom();
  gateway.SendNotify("UserJoin", "room-1", {"<ViewType>0</ViewType>"});
  ASSERT_TRUE(Pump([&] {
    return c->room().room_state_ == GRS_PEER_CONNECTED && viewer.video_frames() >= 5;
  })) << log.Text();
  ASSERT_TRUE(viewer.OpenDataChannel("viewer"));
  const std::string count = "{\"command\":\"ViewerCount\", \"value\":\"1\"}";
  ASSERT_TRUE(Pump([&] {
    for (const std::string& m : viewer.messages())
      if (m == count)
        return true;
    return false;
  })) << log.Text();

  capture::Store(game_->info()->status, 12000u);
  ASSERT_TRUE(Pump([&] { return log.Count("Capture stopped 12000") == 1; })) << log.Text();
  ASSERT_TRUE(Pump([&] { return !Messages("AgentStatus").empty(); }));
  const std::string status = Messages("AgentStatus")[0].body;
  EXPECT_NE(status.find("<RoomId>room-1</RoomId>"), std::string::npos);
  EXPECT_NE(status.find("<Value>\n<ErrorCode>12000</ErrorCode>\n</Value>"), std::string::npos)
      << status;
  EXPECT_FALSE(window.notices.empty());
  Frame remove;
  ASSERT_TRUE(Pump([&] { return gateway.Count("RemoveRoom") == 1; })) << log.Text();
  ASSERT_TRUE(gateway.WaitFor("RemoveRoom", 1, &remove));
  EXPECT_NE(remove.body.find("<ReasonCode>4</ReasonCode>"), std::string::npos) << remove.body;
  ASSERT_TRUE(Pump([&] { return c->room().room_state_ == GRS_INIT; }));
  EXPECT_EQ(c->peer_connection(), nullptr);
  viewer.SetCandidateCallback(nullptr);
  viewer.Stop();
}

TEST_F(GatewayViewerTest, ChromiumViewerThroughTheGateway) {
  if (viewer::ChromiumRunner::FindBrowser().empty())
    GTEST_SKIP() << "no Chromium";
  const char* source = std::getenv("VESK_SOURCE_DIR");
  ASSERT_TRUE(source);
  viewer::SignalingRelay relay(std::string(source) + "/testing/viewer/page");
  ASSERT_GT(relay.Start(), 0);
  gateway.On("SendMessage", [&](const Frame& f) -> std::optional<Reply> {
    const std::string command = gateway::ElementOf(f.body, "Command");
    if (command == "Offer" || command == "Candidate")
      relay.SendToPage(ValueOf(f));
    return std::nullopt;
  });
  auto c = MakeRoom();
  viewer::ChromiumRunner chromium;
  ASSERT_TRUE(chromium.Start(relay.PageUrl("index.html")));
  gateway.SendNotify("UserJoin", c->room().room_id_, {"<ViewType>1</ViewType>"});
  Json::Value report;
  ASSERT_TRUE(Pump([&] {
    std::string text;
    while (relay.WaitFromPage(&text, 0)) {
      const bool answer = ParseText(text)["type"].asString() == "answer";
      gateway.SendNotify(answer ? "Answer" : "Candidate", c->room().room_id_,
                         {gateway::EscapeText(text)});
    }
    report = ParseText(relay.LatestReport());
    return c->room().room_state_ == GRS_PEER_CONNECTED && report["framesDecoded"].asInt() >= 20 &&
           report["videoWidth"].asInt() == 640;
  })) << relay.LatestReport()
      << log.Text();
  EXPECT_EQ(report["errors"].size(), 0u) << relay.LatestReport();
  SignOutWhileLive(c);
  chromium.Stop();
  relay.Stop();
}

}  // namespace
}  // namespace vesk

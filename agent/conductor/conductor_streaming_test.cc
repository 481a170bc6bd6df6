// A Conductor streaming a test game's shared memory to the in-process
// webrtcbin viewer on loopback: offer and candidates through a fake
// signaling client, video of the game's size and audio at the viewer, viewer
// input on both channels at the game link, and Close while frames flow.

#include <gtest/gtest.h>

#include "agent/conductor/conductor_messages.h"
#include "agent/conductor/conductor_test_support.h"
#include "agent/conductor/viewer_session_test_support.h"
#include "common/src/viewer_requests.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"
#include "testing/viewer/webrtcbin_viewer.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using rtc::test::PumpUntil;

TEST(StreamingWebrtcbinViewerTest, StreamsGameToViewerTakesInputAndClosesWhileFlowing) {
  rtc::Thread::WrapCurrent();
  test::MainLogCapture log;
  GetViewerRequests().audio_track = true;
  const std::string entry = "K2_TEST/user1/x/3/" + std::to_string(getpid());
  test::TestGame game(entry, 640, 360);
  game.Start();

  test::FakeClient client;
  test::FakeMainWnd main_window;
  test::FakeGameLink link;
  auto conductor = test::MakeLoopbackConductor(entry, &client, &main_window, &link);
  ASSERT_TRUE(conductor);
  conductor->room().room_id_ = "room-1";
  conductor->room().room_state_ = GRS_PEER_CONNECTING;

  viewer::WebrtcbinViewer viewer;
  ASSERT_TRUE(viewer.Start());
  test::ViewerRelay relay(&client, &viewer, conductor.get());

  // The gateway's list names a STUN server on loopback that never answers:
  // the session goes on with its host candidates.
  const std::string ice_servers =
      R"([{"urls":["stun:127.0.0.1:3478"],"user_name":"u","credential":"p"}])";
  ASSERT_EQ(conductor->InitRTC(ice_servers), EINITRTC_OK);
  ASSERT_EQ(conductor->peer_connection()->GetConfiguration().servers.size(), 1u);
  EXPECT_EQ(conductor->peer_connection()->GetConfiguration().servers[0].urls[0],
            "stun:127.0.0.1:3478");
  EXPECT_EQ(conductor->InitRTC(ice_servers), EINITRTC_ALREADY_CONNECTED);
  conductor->CreateOffer();
  ASSERT_TRUE(PumpUntil([&] {
    EXPECT_TRUE(relay.Relay());
    return conductor->room().room_state_ == GRS_PEER_CONNECTED;
  })) << log.Text();
  EXPECT_EQ(main_window.started, 1);
  EXPECT_EQ(client.Count(1), 1);
  EXPECT_NE(std::find(link.game_records.begin(), link.game_records.end(), 0x101u),
            link.game_records.end());
  EXPECT_NE(conductor->answer_sdp().find("b=AS:4500"), std::string::npos);
  EXPECT_EQ(conductor->pump_count(), 1);

  // The game's frames and audio reach the viewer.
  ASSERT_TRUE(PumpUntil([&] {
    relay.Relay();
    return viewer.video_frames() >= 15 && viewer.audio_buffers() >= 10;
  })) << "video "
      << viewer.video_frames() << " audio " << viewer.audio_buffers();
  EXPECT_EQ(viewer.video_width(), 640);
  EXPECT_EQ(viewer.video_height(), 360);

  // Viewer input on our "data_label" and on the viewer's own channel.
  ASSERT_TRUE(PumpUntil([&] { return viewer.WaitForRemoteChannel(0ms); }));
  ASSERT_TRUE(viewer.SendTextOnRemote("{\"command\":\"actionEvent\",\"actionMode\":1}"));
  ASSERT_TRUE(viewer.OpenDataChannel("viewer"));
  ASSERT_TRUE(PumpUntil([&] { return viewer.WaitForChannelOpen(0ms); }));
  ASSERT_TRUE(PumpUntil([&] { return client.viewer_counts > 0; }));
  ASSERT_TRUE(viewer.SendText("{\"command\":\"VjoystickInput\",\"stickType\":0}"));
  ASSERT_TRUE(PumpUntil([&] { return link.calls.size() >= 2; })) << log.Text();
  std::vector<std::string> handlers;
  for (auto& call : link.calls)
    handlers.push_back(call.handler);
  EXPECT_NE(std::find(handlers.begin(), handlers.end(), "HandleActionEvent"), handlers.end());
  EXPECT_NE(std::find(handlers.begin(), handlers.end(), "HandleVjoystickInput"), handlers.end());
  EXPECT_NE(log.Text().find("DataChannel Open"), std::string::npos);

  // Agent messages go out on the viewer's channel.
  conductor->SendDataChannelMessage("{\"command\":\"ViewerCount\",\"count\":1}");
  ASSERT_TRUE(viewer.WaitForMessages(1));
  EXPECT_EQ(viewer.messages().back(), "{\"command\":\"ViewerCount\",\"count\":1}");
  EXPECT_EQ(conductor->GetCaptureStatus(), ECSR_OK);

  // Statistics reach the reporters: the snapshot is filled, the quality
  // report asked for and the loopback pair found direct.
  ASSERT_TRUE(PumpUntil([&] {
    conductor->RequestStats();
    PumpUntil([] { return false; }, 300ms);
    return client.stats_logs > 0;
  }));
  EXPECT_EQ(conductor->stats_snapshot().frame_width, 640);
  EXPECT_EQ(conductor->stats_snapshot().frame_height, 360);
  EXPECT_TRUE(conductor->direct_connection());

  // Close while the game writes and the pump runs: bounded, and nothing
  // reaches the Conductor afterwards.
  const auto start = std::chrono::steady_clock::now();
  conductor->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(conductor->pump_count(), 0);
  EXPECT_EQ(conductor->peer_connection(), nullptr);
  EXPECT_EQ(main_window.ended, 1);
  EXPECT_EQ(client.Count(0), 1);
  EXPECT_EQ(link.game_records.back(), 0x102u);
  // The synchronous close event moved the room to be left.
  EXPECT_EQ(conductor->room().room_state_, GRS_LEAVE_ROOM);
  EXPECT_TRUE(conductor->offer_sdp().empty());
  const size_t calls = link.calls.size();
  const size_t sent = client.sent.size();
  viewer.SendTextOnRemote("{\"command\":\"actionEvent\"}");
  PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(link.calls.size(), calls);
  EXPECT_EQ(client.sent.size(), sent);
  EXPECT_EQ(conductor->GetCaptureStatus(), ECSR_OK);

  viewer.Stop();
  game.Stop();
  conductor.reset();
  GetViewerRequests().audio_track = false;
}

}  // namespace
}  // namespace vesk

// A Conductor streaming a test game to headless Chromium on the viewer test
// page, all on loopback: the page's answer and candidates come back through
// the signaling relay as the gateway would hand them over.

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/conductor/conductor_messages.h"
#include "agent/conductor/conductor_test_support.h"
#include "common/src/viewer_requests.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"
#include "testing/viewer/chromium_runner.h"
#include "testing/viewer/signaling_relay.h"

namespace vesk {
namespace {

using rtc::test::PumpUntil;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  ParseJson(text, &value, nullptr);
  return value;
}

TEST(StreamingChromiumViewerTest, BrowserShowsTheGameAndSendsInput) {
  if (viewer::ChromiumRunner::FindBrowser().empty())
    GTEST_SKIP() << "no Chromium";
  const char* source = std::getenv("VESK_SOURCE_DIR");
  ASSERT_TRUE(source);
  rtc::Thread::WrapCurrent();
  test::MainLogCapture log;
  GetViewerRequests().audio_track = true;
  viewer::SignalingRelay relay(std::string(source) + "/testing/viewer/page");
  ASSERT_GT(relay.Start(), 0);

  const std::string entry = "K2_TEST/user1/x/3/chromium" + std::to_string(getpid());
  test::TestGame game(entry, 640, 360);
  game.Start();
  test::FakeClient client;
  test::FakeMainWnd main_window;
  test::FakeGameLink link;
  client.on_send = [&](const std::string&, const std::string& json) { relay.SendToPage(json); };
  auto conductor = test::MakeLoopbackConductor(entry, &client, &main_window, &link);
  ASSERT_TRUE(conductor);
  conductor->set_view_type(VESK_VIEW_TYPE_WEB);
  conductor->room_state_ = GRS_PEER_CONNECTING;

  viewer::ChromiumRunner chromium;
  ASSERT_TRUE(chromium.Start(relay.PageUrl("index.html")));
  ASSERT_EQ(conductor->InitRTC("[]"), EINITRTC_OK);
  conductor->CreateOffer();

  Json::Value report;
  auto browser_done = [&] {
    std::string text;
    while (relay.WaitFromPage(&text, 0))
      conductor->OnRTCMessage(text);
    report = Parse(relay.LatestReport());
    return report["framesDecoded"].asInt() >= 20 && report["videoWidth"].asInt() == 640 &&
           report["audioBytes"].asInt() > 0 && report["ownChannelOpen"].asBool() &&
           report["channels"].size() == 1;
  };
  ASSERT_TRUE(PumpUntil(browser_done, 40000)) << relay.LatestReport() << log.Text();
  EXPECT_EQ(conductor->room_state_, GRS_PEER_CONNECTED);
  EXPECT_EQ(report["videoHeight"].asInt(), 360);
  EXPECT_EQ(report["channels"][0].asString(), "data_label");
  EXPECT_EQ(report["errors"].size(), 0u) << relay.LatestReport();
  EXPECT_NE(conductor->answer_sdp().find("b=AS:10000"), std::string::npos);

  // The page's greeting on its channel is no command; a text-input command
  // after it reaches the game link as a web viewer's input. Our message
  // reaches the page on its channel.
  Json::Value send;
  send["type"] = "send";
  send["text"] = "{\"command\":\"textInput\",\"text\":\"hi\"}";
  relay.SendToPage(WriteJson(send));
  ASSERT_TRUE(PumpUntil([&] { return !link.calls.empty(); }, 5000)) << log.Text();
  EXPECT_EQ(link.calls[0].handler, "HandleTextInput");
  conductor->SendDataChannelMessage("{\"command\":\"KeyboardShow\"}");
  ASSERT_TRUE(PumpUntil(
      [&] {
        report = Parse(relay.LatestReport());
        return report["messages"].size() >= 1;
      },
      5000))
      << relay.LatestReport();
  EXPECT_EQ(report["messages"][0]["text"].asString(), "{\"command\":\"KeyboardShow\"}");

  const auto start = std::chrono::steady_clock::now();
  conductor->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(main_window.ended, 1);
  chromium.Stop();
  relay.Stop();
  game.Stop();
  GetViewerRequests().audio_track = false;
}

}  // namespace
}  // namespace vesk

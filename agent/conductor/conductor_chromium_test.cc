// A Conductor streaming a test game to headless Chromium on the viewer test
// page, all on loopback: the page's answer and candidates come back through
// the signaling relay as the gateway would hand them over.

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/conductor/browser_session_test_support.h"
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
using test::BrowserSession;
using test::ParseReport;

TEST(StreamingChromiumViewerTest, BrowserShowsTheGameAndSendsInput) {
  if (viewer::ChromiumRunner::FindBrowser().empty())
    GTEST_SKIP() << "no Chromium";
  ASSERT_TRUE(std::getenv("VESK_SOURCE_DIR"));
  rtc::Thread::WrapCurrent();
  test::MainLogCapture log;
  GetViewerRequests().audio_track = true;
  BrowserSession session("chromium", 640, 360);
  ASSERT_TRUE(session.Start());
  auto& relay = session.relay;
  auto& conductor = session.conductor;
  auto& link = session.link;
  auto& main_window = session.main_window;

  Json::Value report;
  auto browser_done = [&] {
    report = session.Report();
    return report["framesDecoded"].asInt() >= 20 && report["videoWidth"].asInt() == 640 &&
           report["audioBytes"].asInt() > 0 && report["ownChannelOpen"].asBool() &&
           report["channels"].size() == 1;
  };
  ASSERT_TRUE(PumpUntil(browser_done)) << relay.LatestReport() << log.Text();
  EXPECT_EQ(conductor->room().room_state_, GRS_PEER_CONNECTED);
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
  ASSERT_TRUE(PumpUntil([&] { return !link.calls.empty(); })) << log.Text();
  EXPECT_EQ(link.calls[0].handler, "HandleTextInput");
  conductor->SendDataChannelMessage("{\"command\":\"KeyboardShow\"}");
  ASSERT_TRUE(PumpUntil([&] {
    report = ParseReport(relay.LatestReport());
    return report["messages"].size() >= 1;
  })) << relay.LatestReport();
  EXPECT_EQ(report["messages"][0]["text"].asString(), "{\"command\":\"KeyboardShow\"}");

  const auto start = std::chrono::steady_clock::now();
  conductor->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(main_window.ended, 1);
  GetViewerRequests().audio_track = false;
}

// With hardware encoding wanted the answer is reordered to put H.264 first;
// no hardware encoder exists here, so the adapter falls back to software.
// The page must decode H.264 at the game's size, 720p and 1080p included.
TEST(StreamingChromiumViewerTest, HardwareWantedPlaysH264AtEverySize) {
  if (viewer::ChromiumRunner::FindBrowser().empty())
    GTEST_SKIP() << "no Chromium";
  ASSERT_TRUE(std::getenv("VESK_SOURCE_DIR"));
  rtc::Thread::WrapCurrent();
  GetViewerRequests().hardware_encoding = true;
  struct Size {
    uint16_t width, height;
  };
  for (const Size size : {Size{1280, 720}, Size{1920, 1080}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    test::MainLogCapture log;
    BrowserSession session("h264_" + std::to_string(size.width) + "_", size.width, size.height);
    ASSERT_TRUE(session.Start());
    Json::Value report;
    auto decoded = [&] {
      report = session.Report();
      return report["framesDecoded"].asInt() >= 10 && report["videoWidth"].asInt() == size.width;
    };
    EXPECT_TRUE(PumpUntil(decoded)) << session.relay.LatestReport() << log.Text();
    EXPECT_EQ(report["videoCodec"].asString(), "video/H264") << session.conductor->answer_sdp();
    EXPECT_EQ(report["videoHeight"].asInt(), size.height);
    // The viewer acknowledges every packet (transport-wide feedback): what
    // the send-side estimate is made from.
    EXPECT_TRUE(PumpUntil([&] {
      return session.conductor->peer_connection()
                 ->GetVideoSenderCounters()
                 .transport_feedback_messages > 0;
    }));
  }
  GetViewerRequests().hardware_encoding = false;
}

}  // namespace
}  // namespace vesk

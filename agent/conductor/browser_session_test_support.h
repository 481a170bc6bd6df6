#pragma once

// One game streamed by a Conductor to the viewer page in headless Chromium,
// on loopback; the page's answer and candidates come back through the
// signaling relay as the gateway would hand them over.

#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/conductor/conductor_messages.h"
#include "agent/conductor/conductor_test_support.h"
#include "testing/viewer/chromium_runner.h"
#include "testing/viewer/signaling_relay.h"

namespace vesk::test {

inline Json::Value ParseReport(const std::string& text) {
  Json::Value value;
  platform::ParseJson(text, &value, nullptr);
  return value;
}

// Where the viewer page lives: the tests and `make bench` name the checkout;
// a benchmark started by hand falls back to the folder it was built from.
inline std::string SourceDir() {
  const char* dir = std::getenv("VESK_SOURCE_DIR");
  return dir ? dir : VESK_DEFAULT_SOURCE_DIR;
}

struct BrowserSession {
  BrowserSession(const std::string& name, uint16_t width, uint16_t height)
      : relay(SourceDir() + "/testing/viewer/page"),
        entry("K2_TEST/user1/x/3/" + name + std::to_string(getpid())),
        game(entry, width, height) {}
  ~BrowserSession() {
    if (conductor)
      conductor->Close();
    chromium.Stop();
    relay.Stop();
    game.Stop();
  }
  // Starts the game, the page and the Conductor's offer.
  bool Start() {
    if (relay.Start() <= 0)
      return false;
    game.Start();
    client.on_send = [this](const std::string&, const std::string& json) {
      relay.SendToPage(json);
    };
    conductor = MakeLoopbackConductor(entry, &client, &main_window, &link);
    if (!conductor)
      return false;
    conductor->set_view_type(VESK_VIEW_TYPE_WEB);
    conductor->room().room_state_ = GRS_PEER_CONNECTING;
    if (!chromium.Start(relay.PageUrl("index.html")) || conductor->InitRTC("[]") != EINITRTC_OK)
      return false;
    conductor->CreateOffer();
    return true;
  }
  // Hands what the page sent to the Conductor; returns the page's last report.
  Json::Value Report() {
    std::string text;
    while (relay.WaitFromPage(&text, 0))
      conductor->OnRTCMessage(text);
    return ParseReport(relay.LatestReport());
  }

  viewer::SignalingRelay relay;
  std::string entry;
  TestGame game;
  FakeClient client;
  FakeMainWnd main_window;
  FakeGameLink link;
  std::shared_ptr<Conductor> conductor;
  viewer::ChromiumRunner chromium;
};

}  // namespace vesk::test

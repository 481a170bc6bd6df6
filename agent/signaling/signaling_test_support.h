#pragma once

// Test fixtures of the signaling client: a recording main window with a real
// Conductor list and account map, and a fixture that signs a client in at
// the gateway stand-in with a clock the test moves on by hand.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/conductor/conductor.h"
#include "agent/conductor/conductor_test_support.h"
#include "agent/main_wnd/imw_for_peer_conn_cli.h"
#include "agent/main_wnd/imw_for_proxy_conn_cli.h"
#include "agent/signaling/peer_connection_client.h"
#include "common/src/config_values.h"
#include "common/src/utilities.h"
#include "platform/test_support/wait.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"
#include "testing/gateway/fake_gateway.h"

namespace vesk::test {

class FakeSignalingWindow : public IMWforPeerConnCli {
 public:
  void RegisterClient(PeerConnectionClient* client) override { this->client = client; }
  ConductorList& GetConductors() override { return conductors; }
  AccountMap& GetAccounts() override { return accounts; }
  bool UpdateGames() override {
    ++scans;
    return true;
  }
  void ClearConductors() override {
    ++clears;
    for (auto& c : conductors)
      c->Close();
    conductors.clear();
  }
  void RefreshPage() override { ++refreshes; }
  void OnRequestResult(int code, int error) override { results.push_back({code, error}); }
  void ShowNotice(const std::u16string& text, bool, NoticeArgs) override {
    notices.push_back(text);
  }
  void ShowNoticeUtf8(const std::string& text, bool) override {
    notices.push_back(platform::Utf8ToUtf16(text));
  }
  void ShowLoginPage() override {}
  void SendSelectedAccountInfo(const std::string& user_id) override { selected.push_back(user_id); }
  bool GetAccountStrings(const std::string& user_id,
                         std::string* login_name,
                         std::string* user_name,
                         std::string* provider_word,
                         std::string* display_name) override {
    auto it = accounts.find(user_id);
    if (it == accounts.end())
      return false;
    *login_name = it->second.email;
    *user_name = platform::Utf16ToUtf8(it->second.name);
    *provider_word = AuthProviderDisplayName(it->second.type);
    *display_name = it->second.display_name;
    return true;
  }
  void NotifyEvent(EventMessageType type,
                   const std::string& key,
                   const std::string& value) override {
    events.push_back(EventMessageTypeToString(type) + " " + key + "=" + value);
  }
  void ClearLoginState() override { ++login_clears; }
  void SaveErrorCode(int code) override { saved_code = code; }
  int TakeErrorCode() override {
    int code = saved_code;
    saved_code = 0;
    return code ? code : -1;
  }
  bool MakeConductor(Conductor* first, std::string room_id, int room_type) override {
    auto c = Conductor::Create(client, &conductor_window, &game_link);
    c->room().conductor_id_ = next_id++;
    c->room().game_client_id_ = first->room().game_client_id_;
    c->room().play_app_id_ = first->room().play_app_id_;
    c->room().game_key_ = first->room().game_key_;
    c->set_entry_text(first->entry_text());
    c->OpenCaptureInfo();
    c->room().room_group_id_ = first->room().room_group_id_;
    c->room().room_id_ = room_id;
    c->room().room_type_ = static_cast<VESK_ROOM_TYPE>(room_type);
    c->room().room_state_ = GRS_IN_ROOM;
    conductors.push_back(c);
    return true;
  }
  std::string MakeAccountDisplayName(int,
                                     const std::string&,
                                     const std::u16string& name,
                                     bool) override {
    return platform::Utf16ToUtf8(name);
  }

  // A Conductor of a game whose capture reports frames of 640 x 360.
  std::shared_ptr<Conductor> AddGame(const std::string& entry, GameRoomState state) {
    auto c = Conductor::Create(client, &conductor_window, &game_link);
    c->room().conductor_id_ = next_id++;
    c->room().game_client_id_ = "gc-1";
    c->room().play_app_id_ = "app-9";
    c->set_entry_text(entry);
    c->OpenCaptureInfo();
    c->room().room_state_ = state;
    c->room().room_type_ = VESK_ROOM_TYPE_APP;
    conductors.push_back(c);
    return c;
  }

  PeerConnectionClient* client = nullptr;
  FakeMainWnd conductor_window;
  FakeGameLink game_link;
  ConductorList conductors;
  AccountMap accounts;
  int next_id = 1;
  int scans = 0;
  int clears = 0;
  int refreshes = 0;
  int login_clears = 0;
  int saved_code = 0;
  std::vector<std::pair<int, int>> results;
  std::vector<std::u16string> notices;
  std::vector<std::string> selected;
  std::vector<std::string> events;
};

class SignalingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::Thread::WrapCurrent();
    MutableSettingsForStartup().support_room_types = {0, 1, 4};
    MutableSettingsForStartup().support_multi_room = true;
    ASSERT_GT(gateway.Start(), 0);
    client = std::make_unique<PeerConnectionClient>(&window);
    client->set_server("127.0.0.1", gateway.port());
    client->set_gateway_public_key(gateway.GatewayKeyText());
    client->set_login_source({&token, &auto_login, &cafe_ip});
    client->set_clock([this] { return now_ms; });
    client->set_game_link({&window.game_link, nullptr});
    std::u16string ignored;
    TakePendingMessage(&ignored);
  }
  void TearDown() override {
    // The rooms' sessions first: closing a live one still calls on the
    // client (and walks the list, which must be whole meanwhile).
    window.ClearConductors();
    client.reset();
    gateway.Stop();
  }

  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = test::kHangBound) {
    return rtc::test::PumpUntil(done, limit);
  }
  // Runs the loop for `ms` of real time.
  void Idle(int ms) {
    Pump([] { return false; }, std::chrono::milliseconds(ms));
  }
  void SignIn() {
    token = "token-abc";
    client->Connect();
    ASSERT_TRUE(Pump([&] { return client->state() == STATE_CONNECTED; })) << log.Text();
  }
  std::string Pending() {
    std::u16string text;
    TakePendingMessage(&text);
    return platform::Utf16ToUtf8(text);
  }
  // A saved, enabled account whose details are known.
  void AddAccount(const std::string& id) {
    AccountInfo account;
    account.email = "someone@example.org";
    account.enabled = true;
    window.accounts[id] = account;
  }
  // The tick runs on its own every 300 ms; a test moves the clock instead
  // of waiting.
  void Advance(int64_t ms) { now_ms += ms; }
  // The agent's reply to the gateway request `seq` (code 0 while none came).
  gateway::Frame ReplyTo(int seq) {
    for (const gateway::Frame& f : gateway.Received())
      if (!f.request && f.seq == seq)
        return f;
    return {};
  }
  // Stops the tick's own passes (until the client starts it again on a
  // registration or a logout); the test then runs them with RunTickPass.
  void FreezeTick() { rtc::Thread::Current()->Clear(client.get()); }
  static gateway::Reply Dropped() {
    gateway::Reply r;
    r.drop = true;
    return r;
  }

  MainLogCapture log;
  gateway::FakeGateway gateway;
  FakeSignalingWindow window;
  std::unique_ptr<PeerConnectionClient> client;
  std::string token;
  bool auto_login = false;
  bool cafe_ip = false;
  int64_t now_ms = 1000000;
};

// The same with one running game ("gc-1", an enabled saved account) whose
// capture reports frames of 640 x 360.
class GameFixture : public SignalingFixture {
 protected:
  void SetUp() override {
    SignalingFixture::SetUp();
    entry_ = "K2_TEST/gc-1/x/3/rooms" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    game_ = std::make_unique<TestGame>(entry_, 640, 360);
    game_->WriteFrame();  // size and present tick of the game's frames
    AddAccount("gc-1");
  }
  void TearDown() override {
    SignalingFixture::TearDown();
    game_.reset();
  }
  std::shared_ptr<Conductor> Room(const std::string& id) {
    for (auto& c : window.conductors)
      if (c->room().room_id_ == id)
        return c;
    return nullptr;
  }

  std::string entry_;
  std::unique_ptr<TestGame> game_;
};

}  // namespace vesk::test

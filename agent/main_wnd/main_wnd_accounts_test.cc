#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/gamelink_test_support.h"
#include "agent/main_wnd/login_state.h"
#include "agent/main_wnd/main_wnd.h"
#include "agent/media/main_log_capture.h"
#include "agent/signaling/peer_connection_client.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/registry_key.h"
#include "common/src/string_protection.h"
#include "gtest/gtest.h"
#include "platform/base/strconv.h"
#include "rtc/base/thread.h"
#include "rtc/pc/pc_test_support.h"
#include "testing/gateway/fake_gateway.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AccountInfo Account(int type, const std::string& email, const std::u16string& name, bool enabled) {
  AccountInfo a;
  a.type = type;
  a.email = email;
  a.maskedEmail = email.substr(0, 2) + "***" + email.substr(email.find('@'));
  a.name = name;
  a.enabled = enabled;
  a.time = "12-26 20:40";
  a.display_name = platform::Utf16ToUtf8(name) + " " + a.maskedEmail;
  return a;
}

class RegistryFolder {
 public:
  RegistryFolder() {
    path_ = fs::temp_directory_path() / ("main_wnd_accounts_test_" + std::to_string(getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
    setenv("VESK_REGISTRY_ROOT", path_.c_str(), 1);
    GetLoginState() = LoginState();
  }
  ~RegistryFolder() { fs::remove_all(path_); }

 private:
  fs::path path_;
};

// ---- the link switch's rules, with a recording client ------------------------------------

class AccountLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutableSettingsForStartup().support_multi_room = true;
    client_.user = "own-1";
    wnd_.set_game_link_client(&client_);
    wnd_.GetAccounts()["own-1"] = Account(1, "me@example.org", u"Me", true);
    AccountInfo launcher = Account(2, "ga@example.com", u"Gamer", false);
    launcher.is_launcher = true;
    launcher.time_stamp_msec = 30;
    wnd_.GetAccounts()["launcher-7"] = launcher;
    AccountInfo player = Account(3, "fb@example.com", u"Player", true);
    player.time_stamp_msec = 20;
    wnd_.GetAccounts()["gc-1"] = player;
    wnd_.GetAccounts()["own-1"].time_stamp_msec = 40;  // the own account comes first
    wnd_.RebuildAccountDisplayList();
  }
  Conductor* Game(const std::string& key, GameRoomState state, const std::string& room) {
    auto c = Conductor::Create(&client_, &wnd_, nullptr);
    c->room().game_client_id_ = key;
    c->room().game_key_ = ECK_K1_HVS_LIVE;
    c->room().room_state_ = state;
    c->room().room_id_ = room;
    wnd_.GetConductors().push_back(c);
    return c.get();
  }
  // Lets the next toggle of `key` through the 2-second gap.
  void Age(const std::string& key) {
    for (auto& [id, a] : const_cast<AccountDisplayList&>(wnd_.account_display_list()))
      if (id == key)
        a.time_stamp -= 5;
  }

  RegistryFolder registry_;
  test::RecordingGameLinkClient client_;
  MainWnd wnd_{nullptr};
};

TEST_F(AccountLinkTest, RowsSkipTheOwnAccountAndStopAtTheEnd) {
  // The own entry is first in the display list; row 0 is the next one.
  ASSERT_EQ(wnd_.account_display_list().front().first, "own-1");
  EXPECT_EQ(wnd_.AccountAtRow(0)->first, "launcher-7");
  EXPECT_EQ(wnd_.AccountAtRow(1)->first, "gc-1");
  // A row below the last one, or none at all, is no account.
  const auto end = wnd_.account_display_list().end();
  EXPECT_TRUE(wnd_.AccountAtRow(2) == end);
  EXPECT_TRUE(wnd_.AccountAtRow(-1) == end);
  wnd_.GetAccounts().clear();
  wnd_.RebuildAccountDisplayList();
  EXPECT_TRUE(wnd_.AccountAtRow(0) == wnd_.account_display_list().end());
  EXPECT_FALSE(wnd_.ToggleAccountLink("gc-1"));
}

TEST_F(AccountLinkTest, UnlinkingAStreamingGameLeavesItsRoomsAndTellsTheViewers) {
  Conductor* streaming = Game("gc-1", GRS_PEER_CONNECTED, "room-5");
  Conductor* waiting = Game("gc-1", GRS_IN_ROOM, "room-6");
  Conductor* idle = Game("gc-1", GRS_INIT, "");
  Conductor* other = Game("launcher-7", GRS_PEER_CONNECTED, "room-9");
  ASSERT_TRUE(wnd_.ToggleAccountLink("gc-1"));
  EXPECT_FALSE(wnd_.AccountAtRow(1)->second.enabled);
  EXPECT_FALSE(wnd_.GetAccounts()["gc-1"].enabled);
  for (Conductor* c : {streaming, waiting}) {
    EXPECT_EQ(c->room().room_state_, GRS_LEAVE_ROOMGROUP);
    EXPECT_EQ(c->room().leave_reason_, LRR_ACCOUNT_CHANGE);
  }
  EXPECT_EQ(idle->room().room_state_, GRS_INIT);
  EXPECT_EQ(other->room().room_state_, GRS_PEER_CONNECTED);
  // Only the streaming room's viewers hear of it; every room of the account
  // is reported with the new number of linked accounts (the own one alone).
  ASSERT_EQ(client_.Count("SendToPeer"), 1);
  EXPECT_EQ(client_.sent[0].a, "AgentStatus");
  EXPECT_EQ(client_.sent[0].b, "<ErrorCode>2009</ErrorCode>\n");
  EXPECT_EQ(client_.sent[0].c, "room-5");
  int reports = 0;
  for (const auto& s : client_.sent) {
    if (s.what != "SendSetLogData")
      continue;
    ++reports;
    EXPECT_EQ(s.n, 8);
    EXPECT_EQ(s.b, "1");
    EXPECT_EQ(s.c, "gc-1|");
  }
  EXPECT_EQ(reports, 3);
  // The unlink notice names the account with its provider icon.
  ASSERT_FALSE(wnd_.notices().empty());
  EXPECT_EQ(wnd_.notices().front().title, GetLocalizedText(56));
  EXPECT_EQ(wnd_.notices().front().extra, u"Player fb***@example.com");
  EXPECT_EQ(wnd_.notices().front().value, 3);

  // Without multi-room the room itself is left.
  Age("gc-1");
  ASSERT_TRUE(wnd_.ToggleAccountLink("gc-1"));  // linked again: a game runs
  MutableSettingsForStartup().support_multi_room = false;
  streaming->room().room_state_ = GRS_PEER_CONNECTING;
  Age("gc-1");
  ASSERT_TRUE(wnd_.ToggleAccountLink("gc-1"));
  EXPECT_EQ(streaming->room().room_state_, GRS_LEAVE_ROOM);
  MutableSettingsForStartup().support_multi_room = true;
}

TEST_F(AccountLinkTest, LinkingNeedsARunningLauncherOrGameAndTwoSecondsApart) {
  // Unlink the game's account; with no game it cannot be linked again.
  ASSERT_TRUE(wnd_.ToggleAccountLink("gc-1"));
  Age("gc-1");
  client_.sent.clear();
  EXPECT_FALSE(wnd_.ToggleAccountLink("gc-1"));
  EXPECT_FALSE(wnd_.AccountAtRow(1)->second.enabled);
  EXPECT_FALSE(wnd_.GetAccounts()["gc-1"].enabled);
  EXPECT_TRUE(client_.sent.empty());
  EXPECT_NE(wnd_.AccountAtRow(1)->second.time, "12-26 20:40");  // the refused attempt's time

  // The launcher's account links: SetAgentInfo with the proxy status and a
  // report with the new count (own and launcher).
  ASSERT_TRUE(wnd_.ToggleAccountLink("launcher-7"));
  ASSERT_EQ(client_.Count("SendAgentInfo"), 1);
  EXPECT_EQ(client_.sent[0].a, "launcher-7");
  EXPECT_EQ(client_.sent[0].n, 100 + 2);  // proxy status 1, Google
  EXPECT_EQ(client_.sent[1].what, "SendSetLogData");
  EXPECT_EQ(client_.sent[1].n, 7);
  EXPECT_EQ(client_.sent[1].b, "2");
  EXPECT_EQ(wnd_.notices().front().title, GetLocalizedText(55));
  // A second press within 2 s does nothing at all.
  client_.sent.clear();
  EXPECT_FALSE(wnd_.ToggleAccountLink("launcher-7"));
  EXPECT_TRUE(wnd_.AccountAtRow(0)->second.enabled);
  EXPECT_TRUE(client_.sent.empty());
  // A stamp in the future counts as too soon as well; the map keeps the
  // stamp, so a rebuilt list keeps the gap.
  wnd_.RebuildAccountDisplayList();
  EXPECT_FALSE(wnd_.ToggleAccountLink("launcher-7"));
  EXPECT_GE(wnd_.AccountAtRow(0)->second.time_stamp, UnixNow() - 1);
}

TEST_F(AccountLinkTest, ProviderNumberAndStatusLineOfTheLogin) {
  struct Case {
    const char *first, *second;
    int number;
  } cases[] = {{"hp_email", "korr2", 9}, {"google", "korr2", 2}, {"hp_phone", "", 10},
               {"line", "korr", 6},      {"unknown", "korr", 8}, {"", "", 1}};
  for (const Case& c : cases) {
    LoginInfo info;
    info[kLoginProvider] = c.first;
    info[kLoginProvider2] = c.second;
    wnd_.SetLoginInfoForTests(info);
    EXPECT_EQ(wnd_.LoginProviderNumber(), c.number) << c.first << "+" << c.second;
  }
  LoginInfo info;
  info[kLoginProvider] = "hp_email";
  info[kLoginUserName] = "Me";
  wnd_.SetLoginInfoForTests(info);
  EXPECT_EQ(wnd_.SignedInAccountLine(true), u"");  // no account text: no line
  info[kLoginAccountText] = "me@example.org";
  wnd_.SetLoginInfoForTests(info);
  EXPECT_EQ(wnd_.SignedInAccountLine(true),
            std::u16string(GetLocalizedText(54)) + u" me@example.org");
  EXPECT_EQ(wnd_.SignedInAccountLine(false), u"me@example.org");
}

TEST_F(AccountLinkTest, AccountStringsOfASavedAccountOnly) {
  std::string login = "keep", name = "keep", provider = "keep", display = "keep";
  EXPECT_FALSE(wnd_.GetAccountStrings("nobody", &login, &name, &provider, &display));
  EXPECT_EQ(login + name + provider + display, "keepkeepkeepkeep");
  EXPECT_TRUE(wnd_.GetAccountStrings("gc-1", &login, nullptr, &provider, &display));
  EXPECT_EQ(login, "fb@example.com");
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(provider, "Facebook");
  EXPECT_EQ(display, "Player fb***@example.com");
}

// The switches of the window's rows, pressed and released as the mouse does.
TEST_F(AccountLinkTest, SwitchesActOnTheRowPressedAndReleased) {
  ASSERT_TRUE(wnd_.CreateMainWindow());
  window::AgentWindow* view = wnd_.agent_window();
  window::ViewState& s = view->state();
  view->ShowPage(window::kPageAccounts, true);
  LRESULT result = 0;
  auto paint = [&] { wnd_.OnMessage(WM_PAINT, 0, 0, &result); };
  auto mouse = [&](uint32_t message, int x, int y) {
    wnd_.OnMessage(message, 0, static_cast<LPARAM>((y << 16) | x), &result);
  };
  auto click = [&](int x, int y1, int y2) {
    mouse(WM_LBUTTONDOWN, x, y1);
    mouse(WM_LBUTTONUP, x, y2);
    paint();
  };
  paint();
  ASSERT_EQ(s.accounts.size(), 2u);  // the launcher's and the game's; the own one has no row
  // Row 0's switch band is 163-183, row 1's 222-242; below the last row
  // (the third band) there is no account.
  click(258, 170, 230);  // pressed on one row, released on the other
  EXPECT_EQ(s.sub_page, 1);
  click(258, 285, 285);
  EXPECT_EQ(s.sub_page, 1);
  EXPECT_TRUE(client_.sent.empty());

  // The unlinked launcher account asks first; "cancel" leaves it unlinked.
  click(258, 170, 170);
  ASSERT_EQ(s.sub_page, 101);
  EXPECT_EQ(s.dialog_account.display_name, u"Gamer ga***@example.com");
  click(200, 255, 255);
  EXPECT_EQ(s.sub_page, 1);
  EXPECT_FALSE(wnd_.AccountAtRow(0)->second.enabled);
  // Asked again, "connect" links it.
  click(258, 170, 170);
  click(90, 255, 255);
  EXPECT_EQ(s.sub_page, 1);
  EXPECT_TRUE(wnd_.AccountAtRow(0)->second.enabled);
  EXPECT_TRUE(s.accounts[0].enabled);
  EXPECT_EQ(client_.Count("SendAgentInfo"), 1);

  // The linked game account is unlinked at once; linking it again with no
  // game running is refused with dialog 100, whose "Confirm" goes back.
  click(258, 230, 230);
  EXPECT_EQ(s.sub_page, 1);
  EXPECT_FALSE(s.accounts[1].enabled);
  Age("gc-1");
  click(258, 230, 230);
  ASSERT_EQ(s.sub_page, 101);
  click(90, 255, 255);
  EXPECT_EQ(s.sub_page, 100);
  EXPECT_FALSE(s.accounts[1].enabled);
  click(150, 250, 250);
  EXPECT_EQ(s.sub_page, 1);

  // Connect pressed within 2 s of the last toggle: the dialog stays.
  click(258, 230, 230);
  ASSERT_EQ(s.sub_page, 101);
  click(90, 255, 255);
  EXPECT_EQ(s.sub_page, 101);
  platform::DestroyWindow(wnd_.hwnd());
}

// ---- against the gateway stand-in ------------------------------------------------------

class AccountLinkGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::Thread::WrapCurrent();
    MutableSettingsForStartup().support_multi_room = true;
    MutableSettingsForStartup().string_protection_guid = "5e9f0a83-d2b6-4e17-9c04-b3f8a61d7e25";
    ASSERT_GT(gateway_.Start(), 0);
    wnd_ = std::make_unique<MainWnd>(nullptr);
    ASSERT_TRUE(wnd_->CreateMainWindow());
    client_ = std::make_unique<PeerConnectionClient>(wnd_.get());
    client_->set_server("127.0.0.1", gateway_.port());
    client_->set_gateway_public_key(gateway_.GatewayKeyText());
    client_->set_login_source({&token_, &auto_login_, &cafe_ip_});
    client_->set_clock([this] { return now_ms_; });
    wnd_->set_game_link_client(client_.get());
    AccountInfo launcher = Account(2, "ga@example.com", u"Gamer Name", false);
    launcher.is_launcher = true;
    launcher.time_stamp_msec = 1700000000123;
    wnd_->GetAccounts()["launcher-7"] = launcher;
    AccountInfo own = Account(1, "me@example.org", u"Me", true);
    own.time_stamp_msec = 1700000000999;
    wnd_->GetAccounts()[gateway_.user_id] = own;
    wnd_->RebuildAccountDisplayList();
  }
  void TearDown() override {
    if (wnd_->hwnd())
      platform::DestroyWindow(wnd_->hwnd());
    wnd_->set_game_link_client(nullptr);
    client_.reset();
    wnd_.reset();
    gateway_.Stop();
  }
  void SignIn() {
    token_ = "token-abc";
    client_->Connect();
    ASSERT_TRUE(rtc::test::PumpUntil([&] { return client_->state() == STATE_CONNECTED; }))
        << log_.Text();
  }
  // The request `command` whose body holds `mark`, once the stand-in has it.
  bool Received(const std::string& command, const std::string& mark, gateway::Frame* out) {
    return rtc::test::PumpUntil([&] {
      for (const gateway::Frame& f : gateway_.Received())
        if (f.command == command && f.body.find(mark) != std::string::npos) {
          *out = f;
          return true;
        }
      return false;
    });
  }
  std::string Stored() {
    std::u16string value;
    if (!ReadRegistryString(kAgentRegistryKey, u"veskSystemValAccount", &value))
      return "<absent>";
    return TryDecryptString(value).value_or("<not protected>");
  }

  RegistryFolder registry_;
  test::MainLogCapture log_;
  gateway::FakeGateway gateway_;
  std::unique_ptr<MainWnd> wnd_;
  std::unique_ptr<PeerConnectionClient> client_;
  std::string token_;
  bool auto_login_ = false;
  bool cafe_ip_ = false;
  int64_t now_ms_ = 1000000;
};

TEST_F(AccountLinkGatewayTest, LinkAndUnlinkReachTheGatewayAndTheSavedList) {
  SignIn();
  auto row = wnd_->AccountAtRow(0);
  ASSERT_EQ(row->first, "launcher-7");
  ASSERT_TRUE(wnd_->ToggleAccountLink("launcher-7"));
  gateway::Frame info, report;
  ASSERT_TRUE(Received("SetAgentInfo", "<ProxyStatus>1</ProxyStatus>", &info));
  EXPECT_NE(info.body.find("<ClientUserId>launcher-7</ClientUserId>"), std::string::npos);
  EXPECT_NE(info.body.find("<ClientAuthProviderCode>Google</ClientAuthProviderCode>"),
            std::string::npos);
  ASSERT_TRUE(Received("SetLogData", "<LogType>7</LogType>", &report));
  EXPECT_NE(report.body.find("<DataNum1>2</DataNum1>"), std::string::npos);
  const int64_t linked_at = row->second.time_stamp;

  // Unlinked later: the gateway hears the proxy status 0 and the count 1.
  row->second.time_stamp -= 5;
  ASSERT_TRUE(wnd_->ToggleAccountLink("launcher-7"));
  ASSERT_TRUE(Received("SetAgentInfo", "<ProxyStatus>0</ProxyStatus>", &info));
  ASSERT_TRUE(Received("SetLogData", "<LogType>8</LogType>", &report));
  EXPECT_NE(report.body.find("<DataNum1>1</DataNum1>"), std::string::npos);
  const int64_t unlinked_at = row->second.time_stamp;
  EXPECT_GE(unlinked_at, linked_at - 5);

  // With "stay signed in" the window's end stores the list as it is now.
  GetLoginState().stay_signed_in = true;
  platform::DestroyWindow(wnd_->hwnd());
  ASSERT_EQ(wnd_->hwnd(), nullptr);
  const std::string own = gateway_.user_id;
  EXPECT_EQ(Stored(),
            "{\"accountInfos\":[{\"first\":\"" + own +
                "\",\"is_launcher\":false,\"type\":1,\"name\":\"Me\",\"email\":\"me@example.org\","
                "\"maskedEmail\":\"me***@example.org\",\"time\":\"12-26 "
                "20:40\",\"enabled\":true,\"isHead\":false,"
                "\"isTail\":false,\"time_stamp\":0,\"time_stamp_msec\":1700000000999,"
                "\"display_name\":\"Me me***@example.org\"},"
                "{\"first\":\"launcher-7\",\"is_launcher\":true,\"type\":2,\"name\":\"Gamer Name\","
                "\"email\":\"ga@example.com\",\"maskedEmail\":\"ga***@example.com\",\"time\":\"12-"
                "26 20:40\","
                "\"enabled\":false,\"isHead\":false,\"isTail\":false,\"time_stamp\":" +
                std::to_string(unlinked_at) +
                ",\"time_stamp_msec\":1700000000123,\"display_name\":\"Gamer Name "
                "ga***@example.com\"}]}");
}

TEST_F(AccountLinkGatewayTest, AUserInformationAnswerThatIsNoXmlIsRefused) {
  // A game's account the agent knows nothing of yet: the tick asks for it.
  wnd_->GetAccounts()["gc-3"] = AccountInfo();
  int asked = 0;
  gateway_.On("GetUserInfo", [&](const gateway::Frame& f) -> std::optional<gateway::Reply> {
    gateway::Reply r;
    if (++asked == 1)
      r.body = "<UserId>gc-3</UserId><LoginName>broken";  // cut off mid-element
    else
      r.body =
          "<UserId>gc-3</UserId><LoginName>player@example.org</LoginName><UserName>Player</"
          "UserName>"
          "<IsLoginNameValidated>1</IsLoginNameValidated><ExternalAccount/>";
    (void)f;
    return r;
  });
  SignIn();
  ASSERT_TRUE(rtc::test::PumpUntil([&] {
    return log_.Text().find("GetUserInfo reply refused") != std::string::npos;
  })) << log_.Text();
  EXPECT_NE(log_.Text().find("Error: GetUserInfo reply refused: the body is no XML"),
            std::string::npos);
  EXPECT_EQ(wnd_->GetAccounts()["gc-3"].email, "xxx");  // still waiting for an answer
  EXPECT_EQ(wnd_->account_display_list().size(), 2u);
  EXPECT_EQ(wnd_->agent_window()->state().sub_page, 1);

  // Asked again later, a sound answer fills the account and the list, and a
  // new account brings the question to link it.
  now_ms_ += 60000;
  ASSERT_TRUE(rtc::test::PumpUntil([&] { return wnd_->account_display_list().size() == 3u; }))
      << log_.Text();
  EXPECT_EQ(wnd_->GetAccounts()["gc-3"].email, "player@example.org");
  EXPECT_EQ(wnd_->agent_window()->state().sub_page, 102);
  EXPECT_TRUE(wnd_->account_display_list().front().second.isHead);
  EXPECT_TRUE(wnd_->account_display_list().back().second.isTail);
}

}  // namespace
}  // namespace vesk

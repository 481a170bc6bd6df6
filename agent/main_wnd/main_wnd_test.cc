#include "agent/main_wnd/main_wnd.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/login/login_window_server.h"
#include "agent/main_wnd/login_state.h"
#include "common/src/config_values.h"
#include "common/src/registry_key.h"
#include "common/src/string_protection.h"
#include "gtest/gtest.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class MainWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = fs::temp_directory_path() / ("main_wnd_test_" + std::to_string(getpid()));
    fs::remove_all(registry_);
    fs::create_directories(registry_);
    setenv("VESK_REGISTRY_ROOT", registry_.c_str(), 1);
    GetLoginState() = LoginState();
  }
  void TearDown() override { fs::remove_all(registry_); }

  // Hands a login result to the controller the way the server posts it.
  bool Deliver(MainWnd& wnd, GlobalCode code, const std::string& text, HWND hwnd = nullptr) {
    rtc::Msg msg;
    msg.hwnd = hwnd;
    msg.message = kLoginWindowServerMessage;
    msg.wParam = static_cast<uintptr_t>(code);
    msg.lParam = code == ELWSE_RETURN_OK ? reinterpret_cast<intptr_t>(new std::string(text)) : 0;
    bool consumed = wnd.PreTranslateMessage(&msg);
    if (!consumed && code == ELWSE_RETURN_OK)
      TakeLoginResultText(msg.lParam);
    return consumed;
  }
  std::u16string UserValue(std::u16string_view name) {
    std::u16string value;
    return ReadRegistryString(kAgentRegistryKey, name, &value) ? value : u"<absent>";
  }

  fs::path registry_;
};

TEST_F(MainWndTest, WindowIsTheHiddenPopupCentredOnThePrimaryMonitor) {
  platform::MonitorInfo second, primary;
  second.rcMonitor = {-1920, 0, 0, 1080};
  primary.rcMonitor = {0, 0, 1281, 1025};
  primary.dwFlags = platform::MONITORINFOF_PRIMARY;
  platform::SetFakeMonitors({second, primary});
  MainWnd wnd(nullptr);
  ASSERT_TRUE(wnd.CreateMainWindow());
  platform::RECT rect;
  ASSERT_TRUE(platform::GetWindowRect(wnd.hwnd(), &rect));
  EXPECT_EQ(rect, (platform::RECT{490, 307, 790, 717}));
  EXPECT_FALSE(platform::IsWindowVisible(wnd.hwnd()));
  EXPECT_EQ(platform::GetWindowText(wnd.hwnd()), u"Vesk");
  EXPECT_EQ(platform::FindWindow(u"WebRTC_MainWnd", u"Vesk"), wnd.hwnd());
  EXPECT_EQ(static_cast<uint32_t>(platform::GetWindowLongPtr(wnd.hwnd(), platform::GWL_STYLE)),
            platform::WS_POPUP | platform::WS_CLIPCHILDREN);
  platform::DestroyWindow(wnd.hwnd());
  EXPECT_EQ(wnd.hwnd(), nullptr);
}

TEST_F(MainWndTest, LoginResultFillsTheLoginInfo) {
  MainWnd wnd(nullptr);
  const std::string ten =
      "tok$^$$^$$^$Name$^$sid$^$ssec$^$AVAILABLE_TRUE$^$ISCAFEIP_FALSE"
      "$^$SESSION_REFRESH_FALSE$^$AUTO_TRUE";
  EXPECT_TRUE(Deliver(wnd, ELWSE_RETURN_OK, ten));
  EXPECT_EQ(wnd.login_info()[0], "tok");
  EXPECT_EQ(wnd.login_info()[3], "Name");
  EXPECT_EQ(wnd.login_info()[9], "AUTO_TRUE");
  EXPECT_EQ(wnd.login_info()[10], "");
  EXPECT_EQ(GetLoginState().login_token, "tok");
  EXPECT_TRUE(GetLoginState().auto_login_result);
  EXPECT_FALSE(GetLoginState().cafe_ip);
  EXPECT_EQ(UserValue(u"veskSystemValSID"), u"<absent>");

  // A café sign-in switches "stay signed in" off; a refreshed session is stored.
  GetLoginState().stay_signed_in = true;
  EXPECT_TRUE(Deliver(wnd, ELWSE_RETURN_OK,
                      "tok2$^$$^$$^$Name$^$sid2$^$ssec2$^$AVAILABLE_TRUE$^$ISCAFEIP_TRUE"
                      "$^$SESSION_REFRESH_TRUE$^$AUTO_FALSE"));
  EXPECT_TRUE(GetLoginState().cafe_ip);
  EXPECT_FALSE(GetLoginState().stay_signed_in);
  EXPECT_FALSE(GetLoginState().auto_login_result);
  EXPECT_EQ(UserValue(u"veskSystemValSID"), u"sid2");
  EXPECT_EQ(UserValue(u"veskSystemValSSEC"), u"ssec2");
}

TEST_F(MainWndTest, OnlyThreadMessagesOfTheServerAreConsumed) {
  MainWnd wnd(nullptr);
  EXPECT_TRUE(Deliver(wnd, ELWSE_SOCKET_CLOSED, ""));
  EXPECT_FALSE(Deliver(wnd, ELWSE_RETURN_OK, "tok", reinterpret_cast<HWND>(0x40)));
  EXPECT_EQ(wnd.login_info()[0], "");
  // An empty token starts no sign-in.
  EXPECT_TRUE(Deliver(wnd, ELWSE_RETURN_OK, "$^$a"));
  EXPECT_EQ(GetLoginState().login_token, "");
}

TEST_F(MainWndTest, SavedAccountListSurvivesARestartAndACorruptOneIsRefused) {
  MutableSettingsForStartup().string_protection_guid = "5e9f0a83-d2b6-4e17-9c04-b3f8a61d7e25";
  {
    MainWnd wnd(nullptr);
    wnd.SaveAccountMap();  // an empty list stores nothing
    EXPECT_EQ(UserValue(u"veskSystemValAccount"), u"<absent>");
    AccountInfo a;
    a.type = 2;
    a.name = u"보람";
    a.maskedEmail = "ga***@x.example";
    a.enabled = true;
    a.time_stamp_msec = 20;
    wnd.GetAccounts()["u1"] = a;
    a.time_stamp_msec = 30;
    a.display_name = "kept";
    wnd.GetAccounts()["u2"] = a;
    wnd.RebuildAccountDisplayList();
    wnd.SaveAccountMap();
  }
  {
    MainWnd wnd(nullptr);
    wnd.InitAccountMap();
    ASSERT_EQ(wnd.account_display_list().size(), 2u);
    EXPECT_EQ(wnd.account_display_list()[0].first, "u2");  // newest first
    EXPECT_EQ(wnd.account_display_list()[0].second.display_name, "kept");
    // A display name missing from an older list is made again.
    EXPECT_EQ(wnd.account_display_list()[1].second.display_name, "보람 ga***@x.example");
    EXPECT_TRUE(wnd.account_display_list()[1].second.enabled);
  }
  for (const std::u16string& stored :
       {std::u16string(u"not a protected text"), [] {
          const std::string s = EncryptString(u"{\"accountInfos\":[{\"first\":");
          return std::u16string(s.begin(), s.end());
        }()}) {
    WriteRegistryString(kAgentRegistryKey, u"veskSystemValAccount", stored);
    MainWnd wnd(nullptr);
    wnd.InitAccountMap();
    EXPECT_TRUE(wnd.GetAccounts().empty());
  }
  MutableSettingsForStartup().string_protection_guid.clear();
}

}  // namespace
}  // namespace vesk

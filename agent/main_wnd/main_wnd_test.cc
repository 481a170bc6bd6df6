#include "agent/main_wnd/main_wnd.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/gamelink/game_input.h"
#include "agent/login/login_window_server.h"
#include "agent/main_wnd/login_state.h"
#include "agent/media/main_log_capture.h"
#include "agent/window/agent_window.h"
#include "agent/window/reference_image.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/registry_key.h"
#include "common/src/string_protection.h"
#include "gtest/gtest.h"
#include "platform/base/paths.h"
#include "platform/base/strconv.h"
#include "platform/base/temp_dir.h"
#include "platform/session/session_lock.h"
#include "platform/shell/autostart.h"
#include "platform/shell/launch.h"
#include "platform/shell/menu_view.h"
#include "platform/shell/shell.h"
#include "platform/test_support/wait.h"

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
  for (const std::u16string& stored : {std::u16string(u"not a protected text"), [] {
                                         const std::string s =
                                             EncryptString(u"{\"accountInfos\":[{\"first\":");
                                         return std::u16string(s.begin(), s.end());
                                       }()}) {
    WriteRegistryString(kAgentRegistryKey, u"veskSystemValAccount", stored);
    MainWnd wnd(nullptr);
    wnd.InitAccountMap();
    EXPECT_TRUE(wnd.GetAccounts().empty());
  }
  MutableSettingsForStartup().string_protection_guid.clear();
}

// ---- menu commands ------------------------------------------------------------------------

// A window with its menus, and a recorder in place of starting programs.
class MainWndMenuTest : public MainWndTest {
 protected:
  void SetUp() override {
    MainWndTest::SetUp();
    saved_ = Settings();
    setenv("XDG_CONFIG_HOME", (registry_ / "config").c_str(), 1);
    platform::ResetShellForTests();
    platform::SetLauncherForTests([this](const platform::LaunchRequest& r, int* error) {
      started_.push_back(r);
      if (!launch_ok_ && error)
        *error = 2;
      return launch_ok_;
    });
    setenv("VLG_LOG", (registry_ / "vlg.log").c_str(), 1);
    setenv("VLG_STEPS", "close", 1);
    wnd_ = std::make_unique<MainWnd>(nullptr);
    ASSERT_TRUE(wnd_->CreateMainWindow());
  }
  void TearDown() override {
    if (wnd_->hwnd())
      platform::DestroyWindow(wnd_->hwnd());
    wnd_.reset();
    StopLoginWindowServer();
    unsetenv("VLG_STEPS");
    unsetenv("VLG_LOG");
    platform::SetLauncherForTests(nullptr);
    MutableSettingsForStartup() = saved_;
    MainWndTest::TearDown();
  }
  // How often the login-window program (the stand-in beside the tests) was
  // started with a sign-in address; it closes its connection at once.
  int LoginWindowStarts() {
    std::ifstream in(registry_ / "vlg.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.rfind("argv [vesk-login]", 0) == 0;
    return n;
  }
  bool WaitForLoginWindowStarts(int n) {
    test::WaitUntil([&] { return LoginWindowStarts() >= n; });
    return LoginWindowStarts() == n;
  }
  bool Checked(uintptr_t id) {
    auto item = platform::FindMenuItem(wnd_->SettingsMenu(), id);
    return item && (item->flags & platform::MF_CHECKED);
  }
  void Command(uint32_t id) {
    LRESULT result = 0;
    wnd_->OnMessage(WM_COMMAND, id, 0, &result);
  }

  AgentSettings saved_;
  std::unique_ptr<MainWnd> wnd_;
  std::vector<platform::LaunchRequest> started_;
  bool launch_ok_ = true;
};

TEST_F(MainWndMenuTest, RunAtStartupWritesAndRemovesTheSessionStartEntry) {
  const fs::path entry = registry_ / "config/autostart/Vesk.desktop";
  MutableSettingsForStartup().run_at_startup = false;
  Command(24);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(platform::ReadAutostartProgram("Vesk"),
            std::optional<std::string>(platform::ExecutablePath()));
  EXPECT_TRUE(Settings().run_at_startup);
  EXPECT_TRUE(Checked(24));
  // The next start reads it back.
  AgentSettings read;
  ReadRegistrySettingsInto(&read);
  EXPECT_TRUE(read.run_at_startup);

  Command(24);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(Settings().run_at_startup);
  EXPECT_FALSE(Checked(24));
  // Turning it off when the entry is already gone still clears the mark.
  MutableSettingsForStartup().run_at_startup = true;
  Command(24);
  EXPECT_FALSE(Settings().run_at_startup);
  EXPECT_FALSE(Checked(24));
  // An entry that cannot be written changes nothing.
  std::ofstream(registry_ / "blocked") << "a file, not a folder";
  setenv("XDG_CONFIG_HOME", (registry_ / "blocked").c_str(), 1);
  Command(24);
  EXPECT_FALSE(Settings().run_at_startup);
  EXPECT_FALSE(Checked(24));
}

TEST_F(MainWndMenuTest, NoticesAndStaySignedInFollowTheirStoredValues) {
  MutableSettingsForStartup().notices_enabled = true;
  Command(25);
  EXPECT_FALSE(Settings().notices_enabled);
  EXPECT_EQ(UserValue(u"NotiPopup"), u"0");
  EXPECT_FALSE(Checked(25));
  Command(25);
  EXPECT_EQ(UserValue(u"NotiPopup"), u"1");
  EXPECT_TRUE(Checked(25));

  ASSERT_TRUE(Deliver(*wnd_, ELWSE_RETURN_OK,
                      "$^$$^$$^$Name$^$sid7$^$ssec7$^$AVAILABLE_TRUE$^$ISCAFEIP_FALSE$^$SESSION_"
                      "REFRESH_FALSE$^$AUTO_TRUE"));
  Command(36);  // on: stored with the session, and the overlay tells so
  EXPECT_TRUE(GetLoginState().stay_signed_in);
  EXPECT_TRUE(Checked(36));
  EXPECT_EQ(UserValue(u"veskSystemValAutoLoginCheck"), u"true");
  EXPECT_EQ(UserValue(u"veskSystemValSID"), u"sid7");
  EXPECT_EQ(UserValue(u"veskSystemValSSEC"), u"ssec7");
  EXPECT_EQ(wnd_->agent_window()->state().overlay, 302);
  WriteRegistryString(kAgentRegistryKey, u"veskSystemValAccount", u"stored");
  Command(36);  // off: the stored login goes
  EXPECT_FALSE(GetLoginState().stay_signed_in);
  EXPECT_FALSE(Checked(36));
  EXPECT_EQ(UserValue(u"veskSystemValAutoLoginCheck"), u"false");
  for (const char16_t* name : {u"veskSystemValSID", u"veskSystemValSSEC", u"veskSystemValAccount"})
    EXPECT_EQ(UserValue(name), u"<absent>") << platform::Utf16ToUtf8(name);

  // Signed in from a café: the café overlay, and the setting stays off.
  wnd_->agent_window()->state().overlay = window::kOverlayNone;
  GetLoginState().cafe_ip = true;
  Command(36);
  EXPECT_FALSE(GetLoginState().stay_signed_in);
  EXPECT_FALSE(Checked(36));
  EXPECT_EQ(wnd_->agent_window()->state().overlay, 303);
  EXPECT_EQ(UserValue(u"veskSystemValAutoLoginCheck"), u"false");
}

TEST_F(MainWndMenuTest, LogOutRemovesTheLoginCacheAndEndsTheSession) {
  const fs::path temp = platform::PrivateTempDir();
  ASSERT_FALSE(temp.empty());
  const fs::path cache = temp / "vlg";
  fs::create_directories(cache / "Cache/deep");
  std::ofstream(cache / "Cache/deep/data") << "x";
  // A link inside the cache is removed, never what it points to.
  const fs::path outside = registry_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  fs::create_directory_symlink(outside, cache / "link");
  ASSERT_TRUE(Deliver(*wnd_, ELWSE_RETURN_OK,
                      "$^$$^$$^$Name$^$Ab-9_x.Z$^$sec$^$AVAILABLE_TRUE$^$ISCAFEIP_FALSE$^$SESSION_"
                      "REFRESH_FALSE$^$AUTO_TRUE"));
  GetLoginState().stay_signed_in = true;
  wnd_->SetStaySignedInCheck(true);
  WriteRegistryString(kAgentRegistryKey, u"veskSystemValSID", u"Ab-9_x.Z");
  wnd_->GetAccounts()["u1"] = AccountInfo();
  wnd_->RebuildAccountDisplayList();

  Command(27);
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_FALSE(GetLoginState().stay_signed_in);
  EXPECT_FALSE(Checked(36));
  EXPECT_FALSE(wnd_->agent_window()->state().dialogs_enabled);
  EXPECT_TRUE(wnd_->GetAccounts().empty());
  EXPECT_TRUE(wnd_->account_display_list().empty());
  EXPECT_EQ(UserValue(u"veskSystemValSID"), u"<absent>");
  EXPECT_EQ(UserValue(u"veskSystemValAutoLoginCheck"), u"false");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0],
            (platform::LaunchRequest{
                platform::ExecutableDir() + "/vlg/vlg", {"sessionIDdelete", "Ab-9_x.Z"}, ""}));
  // Without a cache folder it goes the same way.
  started_.clear();
  Command(27);
  EXPECT_EQ(started_.size(), 1u);

  // A session id that would read as more than one argument, or as an
  // option, is not handed on.
  for (const char* id : {"a b", "--help", "x\";rm", ""}) {
    started_.clear();
    ASSERT_TRUE(Deliver(*wnd_, ELWSE_RETURN_OK, std::string("$^$$^$$^$N$^$") + id + "$^$s"));
    EXPECT_FALSE(wnd_->DeleteLoginSession()) << id;
    EXPECT_TRUE(started_.empty()) << id;
  }
  launch_ok_ = false;
  ASSERT_TRUE(Deliver(*wnd_, ELWSE_RETURN_OK, "$^$$^$$^$N$^$sid$^$s"));
  EXPECT_FALSE(wnd_->DeleteLoginSession());
}

TEST_F(MainWndMenuTest, WebPagesOpenInTheBrowser) {
  struct {
    uint32_t command;
    int language;
    EnvironmentIndex environment;
    const char* url;  // "" nothing opened
  } cases[] = {
      {29, 0, kEnvNormal, "https://vesk.example.com/en"},
      {29, 1, kEnvNormal, "https://vesk.example.com/ko"},
      {29, 3, kEnvNormal, ""},  // no homepage for this language
      {30, 0, kEnvNormal, "https://vesk.example.com/faq"},
      {30, 0, kEnvRc, "https://rc.vesk.example.com/faq"},
      {30, 2, kEnvRcAsm, "https://rc.vesk.example.com/faq"},
      {33, 0, kEnvLive, "https://vesk.example.com/open-source"},
      {33, 0, kEnvRc, "https://rc.vesk.example.com/open-source"},
  };
  for (const auto& c : cases) {
    started_.clear();
    MutableSettingsForStartup().language_index = c.language;
    MutableSettingsForStartup().environment_index = c.environment;
    Command(c.command);
    if (!*c.url) {
      EXPECT_TRUE(started_.empty()) << c.command << "/" << c.language;
      continue;
    }
    ASSERT_EQ(started_.size(), 1u) << c.command;
    EXPECT_EQ(started_[0], (platform::LaunchRequest{"xdg-open", {c.url}, ""}));
  }
  // The RC login address alone chooses the RC pages.
  started_.clear();
  MutableSettingsForStartup().environment_index = kEnvNormal;
  MutableSettingsForStartup().login_web = "http://127.0.0.5:18080";
  Command(30);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].args, std::vector<std::string>{"https://rc.vesk.example.com/faq"});
}

TEST_F(MainWndMenuTest, StatisticsDaemonStartsInItsOwnFolder) {
  MutableSettingsForStartup().local_debug_stats = false;
  Command(37);
  EXPECT_TRUE(started_.empty());  // not configured

  MutableSettingsForStartup().local_debug_stats = true;
  MutableSettingsForStartup().statsd_path = "/opt/stats tools/dist/statsd";
  Command(37);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0],
            (platform::LaunchRequest{"/opt/stats tools/dist/statsd", {}, "/opt/stats tools/dist"}));
  // No folder to strip, or a start that fails: a message, nothing else.
  started_.clear();
  MutableSettingsForStartup().statsd_path = "statsd";
  Command(37);
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(FormatStatsdStripPathError("statsd", 2),
            "Failed to strip path from statsd_path[statsd], gle[2]");
  EXPECT_EQ(FormatStatsdExecuteError("/x/statsd", 2),
            "Failed to execute statstd. statsd_path[/x/statsd], gle[2]");
}

TEST_F(MainWndMenuTest, TrayMenuShowsTheSignedInLine) {
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  LRESULT result = 0;
  wnd_->OnMessage(WM_PAINT, 0, 0, &result);  // the controller reads the page back
  wnd_->OnMessage(WM_USER + 32, 11, WM_RBUTTONDOWN, &result);
  EXPECT_FALSE(
      platform::FindMenuItem(platform::ShownMenu(), 34));  // no line yet: the plain tray menu
  EXPECT_TRUE(platform::FindMenuItem(platform::ShownMenu(), 22));
  // The login's account text makes the line, with the provider's tag.
  LoginInfo info;
  info[kLoginProvider] = "google";
  info[kLoginUserName] = "Player";
  info[kLoginAccountText] = "pl***@example.com";
  wnd_->SetLoginInfoForTests(info);
  wnd_->OnMessage(WM_USER + 32, 11, WM_CONTEXTMENU, &result);
  auto line = platform::FindMenuItem(platform::ShownMenu(), 34);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, u"[Google] Player pl***@example.com");
  EXPECT_TRUE(line->flags & platform::MF_DISABLED);
}

// ---- the menus as they are drawn ------------------------------------------------------

TEST_F(MainWndMenuTest, MenusAreDrawnInEveryLanguage) {
  const char* kLang[] = {"en", "ko", "zh_cn", "zh_tw"};
  const int saved_language = LanguageIndex();
  MutableSettingsForStartup().run_at_startup = true;
  MutableSettingsForStartup().notices_enabled = true;
  MutableSettingsForStartup().local_debug_stats = false;
  for (int language = 0; language < 4; ++language) {
    SetLanguageIndex(language);
    platform::DestroyWindow(wnd_->hwnd());
    wnd_ = std::make_unique<MainWnd>(nullptr);
    ASSERT_TRUE(wnd_->CreateMainWindow());
    auto* fonts = wnd_->agent_window()->fonts();
    ASSERT_TRUE(fonts);
    const platform::MenuLook look{fonts->GetGdiFont(400, 12, false), 96};
    // The window menu (the settings item under the pointer) and its submenu.
    wnd_->agent_window()->ShowPage(window::kPageMain, true);
    LRESULT result = 0;
    wnd_->OnMessage(WM_PAINT, 0, 0, &result);
    wnd_->OnMessage(WM_USER + 32, 11, WM_RBUTTONDOWN, &result);
    const platform::HMENU tray = platform::ShownMenu();
    ASSERT_TRUE(tray);
    const platform::MenuView tray_view(tray, look);
    int settings = -1;
    for (size_t i = 0; i < tray_view.items().size(); ++i)
      if (tray_view.items()[i].flags & platform::MF_POPUP)
        settings = static_cast<int>(i);
    ASSERT_GE(settings, 0);
    test::ExpectMatchesReference(tray_view.Picture(settings),
                                 std::string("menu_tray_") + kLang[language],
                                 "agent/main_wnd/testdata");
    test::ExpectMatchesReference(platform::MenuView(wnd_->SettingsMenu(), look).Picture(-1),
                                 std::string("menu_settings_") + kLang[language],
                                 "agent/main_wnd/testdata");
  }
  // The window menu with its disabled status line, and larger at 144 DPI.
  SetLanguageIndex(0);
  platform::DestroyWindow(wnd_->hwnd());
  wnd_ = std::make_unique<MainWnd>(nullptr);
  ASSERT_TRUE(wnd_->CreateMainWindow());
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  LRESULT painted = 0;
  wnd_->OnMessage(WM_PAINT, 0, 0, &painted);
  LoginInfo info;
  info[kLoginProvider] = "google";
  info[kLoginUserName] = "Player";
  info[kLoginAccountText] = "pl***@example.com";
  wnd_->SetLoginInfoForTests(info);
  LRESULT result = 0;
  wnd_->OnMessage(WM_USER + 32, 11, WM_RBUTTONDOWN, &result);
  auto* fonts = wnd_->agent_window()->fonts();
  const platform::MenuView status(platform::ShownMenu(), {fonts->GetGdiFont(400, 12, false), 96});
  EXPECT_FALSE(status.Selectable(2));  // the status line
  EXPECT_EQ(status.NextSelectable(0, true), 4);
  EXPECT_EQ(status.NextSelectable(0, false), 9);  // wraps to "Close"
  test::ExpectMatchesReference(status.Picture(0), "menu_tray_status_en", "agent/main_wnd/testdata");
  wnd_->agent_window()->state().dpi = 144;
  const platform::MenuView large(platform::ShownMenu(), {fonts->GetGdiFont(400, 12, true), 144});
  EXPECT_GT(large.width(), status.width() * 4 / 3);
  EXPECT_GT(large.height(), status.height() * 4 / 3);
  test::ExpectMatchesReference(large.Picture(4), "menu_tray_status_en_144",
                               "agent/main_wnd/testdata");
  SetLanguageIndex(saved_language);
}

// ---- window behaviours -----------------------------------------------------------------

using MainWndWindowTest = MainWndMenuTest;

TEST_F(MainWndWindowTest, HeaderDragsTheWindowAtEveryDpi) {
  struct {
    uint32_t dpi;
    int x, y;
    LRESULT want;
  } cases[] = {
      {96, 10, 50, platform::HTCAPTION},   {96, 10, 51, platform::HTCLIENT},
      {96, 258, 10, platform::HTCLIENT},   {96, 286, 38, platform::HTCLIENT},
      {96, 287, 38, platform::HTCAPTION},  {96, 270, 9, platform::HTCAPTION},
      {144, 10, 75, platform::HTCAPTION},  {144, 10, 76, platform::HTCLIENT},
      {144, 387, 15, platform::HTCLIENT},  {144, 429, 57, platform::HTCLIENT},
      {144, 386, 57, platform::HTCAPTION}, {144, 430, 15, platform::HTCAPTION},
      {144, 200, 300, platform::HTCLIENT},
  };
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  for (const auto& c : cases) {
    platform::SetFakeDpi(c.dpi);
    LRESULT result = 0;
    wnd_->OnMessage(WM_DPICHANGED, 0, 0, &result);
    wnd_->OnMessage(WM_PAINT, 0, 0, &result);
    platform::RECT r;
    ASSERT_TRUE(platform::GetWindowRect(wnd_->hwnd(), &r));
    const LPARAM at = static_cast<LPARAM>((static_cast<uint32_t>(r.top + c.y) << 16) |
                                          static_cast<uint16_t>(r.left + c.x));
    EXPECT_EQ(platform::SendWindowMessage(wnd_->hwnd(), WM_NCHITTEST, 0, at), c.want)
        << c.dpi << ": " << c.x << "," << c.y;
  }
  platform::SetFakeDpi(96);
}

TEST_F(MainWndWindowTest, DpiIsReadAgainAfterADisplayChangeAndResizesTheWindow) {
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  LRESULT result = 0;
  platform::RECT before, r;
  wnd_->OnMessage(WM_PAINT, 0, 0, &result);
  ASSERT_TRUE(platform::GetWindowRect(wnd_->hwnd(), &before));
  EXPECT_EQ(before.right - before.left, 300);
  // A new DPI counts only from a display message on; then the window keeps
  // its place and takes the size for it (410 x 120 / 96 rounds to 513).
  platform::SetFakeDpi(120);
  wnd_->OnMessage(WM_PAINT, 0, 0, &result);
  ASSERT_TRUE(platform::GetWindowRect(wnd_->hwnd(), &r));
  EXPECT_EQ(r, before);
  for (uint32_t message : {WM_DISPLAYCHANGE, WM_DPICHANGED, WM_PALETTECHANGED}) {
    platform::SetFakeDpi(message == WM_DPICHANGED ? 96 : 120);
    EXPECT_FALSE(wnd_->OnMessage(message, 0, 0, &result));  // the default handling follows
    wnd_->OnMessage(WM_PAINT, 0, 0, &result);
    ASSERT_TRUE(platform::GetWindowRect(wnd_->hwnd(), &r));
    const int want_w = message == WM_DPICHANGED ? 300 : 375,
              want_h = message == WM_DPICHANGED ? 410 : 513;
    EXPECT_EQ(r,
              (platform::RECT{before.left, before.top, before.left + want_w, before.top + want_h}))
        << message;
    EXPECT_EQ(wnd_->agent_window()->state().dpi, message == WM_DPICHANGED ? 96 : 120);
    EXPECT_EQ(wnd_->agent_window()->back_buffer().width(), want_w);
  }
  platform::SetFakeDpi(96);
}

// A session-lock source the test drives.
class FakeSessionLock : public platform::SessionLockSource {
 public:
  explicit FakeSessionLock(std::optional<bool> now) : now_(now) {}
  std::optional<bool> QueryLocked() override { return now_; }
  bool Watch(std::function<void(bool)> changed) override {
    *watcher() = std::move(changed);
    return true;
  }
  static std::function<void(bool)>* watcher() {
    static std::function<void(bool)> w;
    return &w;
  }

 private:
  std::optional<bool> now_;
};

TEST_F(MainWndWindowTest, SessionLockIsFollowedWithoutARepaint) {
  for (std::optional<bool> start :
       {std::optional<bool>(true), std::optional<bool>(), std::optional<bool>(false)}) {
    platform::SetSessionLockFactoryForTests(
        [start] { return std::make_unique<FakeSessionLock>(start); });
    MainWnd wnd(nullptr);
    ASSERT_TRUE(wnd.CreateMainWindow());
    ASSERT_TRUE(wnd.StartGameLink());
    wnd.WatchSessionLock();
    EXPECT_EQ(wnd.game_input()->console_locked(), start.value_or(false));
    // A change arrives from the source's thread as WM_WTSSESSION_CHANGE.
    (*FakeSessionLock::watcher())(!start.value_or(false));
    rtc::PumpMessagesUntil(
        std::chrono::steady_clock::now() + test::kHangBound,
        [&] { return wnd.game_input()->console_locked() == start.value_or(false); },
        [](rtc::Msg* m) { rtc::DispatchMessage(m); });
    EXPECT_EQ(wnd.game_input()->console_locked(), !start.value_or(false));
    LRESULT result = 0;
    EXPECT_FALSE(wnd.OnMessage(WM_WTSSESSION_CHANGE, 8, 0, &result));
    EXPECT_FALSE(wnd.game_input()->console_locked());
    EXPECT_FALSE(wnd.OnMessage(WM_WTSSESSION_CHANGE, 7, 0, &result));
    EXPECT_TRUE(wnd.game_input()->console_locked());
    wnd.OnMessage(WM_WTSSESSION_CHANGE, 5, 0, &result);  // another code: nothing
    EXPECT_TRUE(wnd.game_input()->console_locked());
    platform::RECT invalid;
    EXPECT_FALSE(platform::GetUpdateRect(wnd.hwnd(), &invalid, false));
    platform::DestroyWindow(wnd.hwnd());
  }
  platform::SetSessionLockFactoryForTests(nullptr);
}

TEST_F(MainWndWindowTest, EscapeLeavesDialogsAndPagesAndListKeysAreTaken) {
  struct {
    uint32_t key;
    int command;
  } keys[] = {{0x21, 2}, {0x22, 3},  {0x23, 7},  {0x24, 6}, {0x26, 0},
              {0x28, 1}, {0x1B, -1}, {0x41, -1}, {0x25, -1}};
  for (const auto& k : keys)
    EXPECT_EQ(window::ListKeyCommand(k.key), k.command) << k.key;

  auto key = [&](uint32_t vk) {
    rtc::Msg msg;
    msg.hwnd = wnd_->hwnd();
    msg.message = WM_KEYDOWN;
    msg.wParam = vk;
    return wnd_->PreTranslateMessage(&msg);
  };
  window::ViewState& s = wnd_->agent_window()->state();
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  EXPECT_FALSE(key(0x1B));  // the main page takes no keys
  EXPECT_EQ(s.page, window::kPageMain);

  wnd_->agent_window()->ShowPage(window::kPageAccounts, true);
  s.sub_page = 101;
  EXPECT_FALSE(key(0x22));  // scrolled, then handed on
  EXPECT_EQ(s.sub_page, 101);
  EXPECT_TRUE(key(0x1B));  // closes the dialog, stays on the page
  EXPECT_EQ(s.sub_page, 1);
  EXPECT_EQ(s.page, window::kPageAccounts);
  EXPECT_TRUE(key(0x1B));  // back to the main page, sliding
  EXPECT_EQ(s.page, window::kPageFromAccounts);

  wnd_->agent_window()->ShowPage(window::kPageNotices, true);
  EXPECT_TRUE(key(0x28));
  EXPECT_TRUE(key(0x41));
  EXPECT_EQ(s.page, window::kPageNotices);
  EXPECT_TRUE(key(0x1B));
  EXPECT_EQ(s.page, window::kPageFromNotices);
}

// A body that wraps in the notice list counts its wrapped lines, so the
// account line and the time below it do not land on its last line.
TEST_F(MainWndWindowTest, ANoticeIsAsHighAsItsWrappedBody) {
  SetLanguageIndex(0);
  const std::u16string unlinked = std::u16string(GetLocalizedText(56)) + u"\r\n" +
                                  GetLocalizedText(58);  // one line of text, two on the page
  wnd_->ShowNotice(unlinked, false, NoticeArgs{true, u"ga***@example.com", 2});
  EXPECT_EQ(wnd_->notices().front().height, 19 + 12 + 2 * 19 + 19);
  wnd_->ShowNotice(u"Title\r\nshort", false, NoticeArgs());
  EXPECT_EQ(wnd_->notices().front().height, 19 + 12 + 19);
}

// The sign-out page tells the user, forgets the accounts of the login that
// ended, turns the dialogs back on and opens the login window, once.
TEST_F(MainWndWindowTest, TheSignOutPageTellsForgetsAndOpensTheLoginWindow) {
  MutableSettingsForStartup().notices_enabled = true;
  window::ViewState& s = wnd_->agent_window()->state();
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  wnd_->GetAccounts()["u1"] = AccountInfo();
  wnd_->RebuildAccountDisplayList();
  wnd_->ClearLoginState();  // a log-out turns the dialogs off
  wnd_->GetAccounts()["u2"] = AccountInfo();
  wnd_->RebuildAccountDisplayList();
  ASSERT_FALSE(s.dialogs_enabled);

  wnd_->RefreshPage();  // the signaling client has stopped
  EXPECT_EQ(s.page, window::kPageSignedOut);
  EXPECT_FALSE(platform::IsWindowVisible(wnd_->hwnd()));
  const platform::NotifyIconState icon = platform::GetNotifyIconState();
  EXPECT_EQ(icon.icon, 153);
  ASSERT_EQ(icon.balloons.size(), 1u);
  EXPECT_EQ(icon.balloons[0].title, GetLocalizedText(2));
  EXPECT_EQ(icon.balloons[0].text, u" ");
  EXPECT_TRUE(wnd_->GetAccounts().empty());
  EXPECT_TRUE(wnd_->account_display_list().empty());
  EXPECT_TRUE(s.dialogs_enabled);
  EXPECT_TRUE(WaitForLoginWindowStarts(1));
  // Once: a second sign-out page is no news.
  wnd_->RefreshPage();
  EXPECT_EQ(platform::GetNotifyIconState().balloons.size(), 1u);
  EXPECT_TRUE(WaitForLoginWindowStarts(1));
}

// Overlay 301 asks once per login, only when the login result allows it and
// the user is neither staying signed in already nor at a café; "Keep logged
// in" then stays signed in the way the menu item does.
TEST_F(MainWndWindowTest, StayingSignedInIsAskedOnceWhenTheLoginAllowsIt) {
  MutableSettingsForStartup().string_protection_guid = "5e9f0a83-d2b6-4e17-9c04-b3f8a61d7e25";
  window::ViewState& s = wnd_->agent_window()->state();
  const struct {
    const char* available;
    bool stay, cafe;
    int overlay;
  } cases[] = {{"AVAILABLE_TRUE", false, false, 301},
               {"AVAILABLE_FALSE", false, false, window::kOverlayNone},
               {"AVAILABLE_TRUE", true, false, window::kOverlayNone},
               {"AVAILABLE_TRUE", false, true, window::kOverlayNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available + std::string(c.stay ? " stay" : "") + (c.cafe ? " cafe" : ""));
    GetLoginState() = LoginState();
    ASSERT_TRUE(Deliver(*wnd_, ELWSE_RETURN_OK,
                        std::string("$^$$^$$^$Name$^$sid3$^$ssec3$^$") + c.available +
                            (c.cafe ? "$^$ISCAFEIP_TRUE" : "$^$ISCAFEIP_FALSE")));
    GetLoginState().stay_signed_in = c.stay;
    s.overlay = window::kOverlayNone;
    wnd_->agent_window()->ShowPage(window::kPageMain, true);
    EXPECT_EQ(s.overlay, c.overlay);
  }
  // Asked: "Keep logged in", pressed and released on it.
  GetLoginState() = LoginState();
  ASSERT_TRUE(Deliver(*wnd_, ELWSE_RETURN_OK,
                      "$^$$^$$^$Name$^$sid3$^$ssec3$^$AVAILABLE_TRUE$^$ISCAFEIP_FALSE"));
  wnd_->GetAccounts()["u1"] = AccountInfo();
  wnd_->RebuildAccountDisplayList();
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  ASSERT_EQ(s.overlay, 301);
  const LPARAM keep = (249 << 16) | 80;
  platform::SendWindowMessage(wnd_->hwnd(), WM_LBUTTONDOWN, 1, keep);
  platform::SendWindowMessage(wnd_->hwnd(), WM_LBUTTONUP, 0, keep);
  EXPECT_EQ(s.overlay, window::kOverlayNone);
  EXPECT_TRUE(GetLoginState().stay_signed_in);
  EXPECT_TRUE(Checked(36));  // so its next pick turns it off, not on
  EXPECT_EQ(UserValue(u"veskSystemValAutoLoginCheck"), u"true");
  EXPECT_EQ(UserValue(u"veskSystemValSID"), u"sid3");
  EXPECT_NE(UserValue(u"veskSystemValAccount"), u"<absent>");
  // Not asked again in this login; asked again once the login was forgotten.
  GetLoginState().stay_signed_in = false;
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  EXPECT_EQ(s.overlay, window::kOverlayNone);
  wnd_->ClearLoginState();
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  EXPECT_EQ(s.overlay, 301);
  MutableSettingsForStartup().string_protection_guid.clear();
}

// An account the gateway names while the window is open puts dialog 102
// over the page the user is on, an open connect dialog included.
TEST_F(MainWndWindowTest, ANewAccountKeepsAnOpenWindowOnItsPage) {
  window::ViewState& s = wnd_->agent_window()->state();
  wnd_->agent_window()->ShowPage(window::kPageAccounts, true);
  LRESULT result = 0;
  wnd_->OnMessage(WM_PAINT, 0, 0, &result);  // the controller reads the page back
  s.sub_page = 101;
  wnd_->ShowLoginPage();
  EXPECT_EQ(s.page, window::kPageAccounts);
  EXPECT_EQ(s.sub_page, 102);
  // Its close button goes back to the connect dialog.
  const LPARAM close = (126 << 16) | 266;
  platform::SendWindowMessage(wnd_->hwnd(), WM_LBUTTONDOWN, 1, close);
  platform::SendWindowMessage(wnd_->hwnd(), WM_LBUTTONUP, 0, close);
  EXPECT_EQ(s.sub_page, 101);
  EXPECT_EQ(s.page, window::kPageAccounts);
}

// A message nobody can see (no display) does not bring the login window
// back at once: it waits, 1 s after the first failure, twice as long after
// each further one, at most a minute; the user's own ask opens it at once.
// Each message is one line of the log, also one of two lines.
TEST_F(MainWndWindowTest, ALoginThatKeepsFailingReopensTheLoginWindowLessOften) {
  test::MainLogCapture log;
  auto fail_once = [&] {
    SetPendingMessage(u"Login Failed\nNo gateway key in config(key: gateway_public_key)");
    rtc::Msg idle;
    wnd_->PreTranslateMessage(&idle);
  };
  int want = 1000;
  for (int i = 0; i < 9; ++i) {
    fail_once();
    EXPECT_EQ(wnd_->login_retry_ms(), want);
    EXPECT_TRUE(WaitForLoginWindowStarts(i)) << "opened at once";
    wnd_->OpenLoginWindow();  // the tray's "Login": at once, and the wait is over
    EXPECT_TRUE(WaitForLoginWindowStarts(i + 1));
    StopLoginWindowServer();
    want = std::min(want * 2, 60000);
  }
  EXPECT_EQ(log.Count("Info: Message box [Vesk] Login Failed No gateway key in config(key: "
                      "gateway_public_key)\n"),
            9);
  // Signed in again, then signed out: the next failure waits a second again,
  // and the wait ends by itself.
  wnd_->agent_window()->ShowPage(window::kPageMain, true);
  EXPECT_EQ(wnd_->login_retry_ms(), 0);
  wnd_->RefreshPage();
  ASSERT_TRUE(WaitForLoginWindowStarts(10));
  StopLoginWindowServer();
  fail_once();
  EXPECT_EQ(wnd_->login_retry_ms(), 1000);
  // (A quit an earlier window's end left in the queue is passed over.)
  const auto deadline = std::chrono::steady_clock::now() + test::kHangBound;
  while (LoginWindowStarts() < 11 && std::chrono::steady_clock::now() < deadline)
    rtc::PumpMessagesUntil(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100), [] { return true; },
        [](rtc::Msg* m) {
          rtc::TranslateMessage(m);
          rtc::DispatchMessage(m);
        });
  EXPECT_EQ(LoginWindowStarts(), 11);
}

TEST_F(MainWndWindowTest, ASecondStartWhileSignedInBringsTheWindowToTheFront) {
  wnd_->agent_window()->ShowPage(window::kPageNotices, true);
  LRESULT result = 0;
  wnd_->OnMessage(WM_PAINT, 0, 0, &result);  // the controller reads the page back
  platform::ShowWindow(wnd_->hwnd(), platform::SW_HIDE);
  platform::SetFocus(nullptr);
  EXPECT_FALSE(wnd_->OnMessage(kSecondInstanceMessage, 0, 0, &result));
  EXPECT_TRUE(platform::IsWindowVisible(wnd_->hwnd()));
  EXPECT_EQ(wnd_->agent_window()->state().page, window::kPageMain);
  EXPECT_EQ(platform::GetForegroundWindow(), wnd_->hwnd());
  EXPECT_EQ(platform::GetFocus(), wnd_->hwnd());
}

TEST_F(MainWndWindowTest, CloseEndsTheWindowOnceAfterTheCommandReturns) {
  MutableSettingsForStartup().string_protection_guid = "5e9f0a83-d2b6-4e17-9c04-b3f8a61d7e25";
  for (bool stay : {false, true}) {
    SCOPED_TRACE(stay);
    started_.clear();
    platform::ResetShellForTests();
    wnd_ = std::make_unique<MainWnd>(nullptr);
    ASSERT_TRUE(wnd_->CreateMainWindow());
    ASSERT_TRUE(Deliver(*wnd_, ELWSE_RETURN_OK, "$^$$^$$^$N$^$sid5$^$s"));
    GetLoginState().stay_signed_in = stay;
    AccountInfo a;
    a.type = 2;
    a.name = u"Kept";
    a.maskedEmail = "ke***@x.example";
    wnd_->GetAccounts()["u1"] = a;
    wnd_->RebuildAccountDisplayList();
    EXPECT_TRUE(platform::GetNotifyIconState().present);
    // "Close" destroys the window from inside its own WM_COMMAND.
    platform::SendWindowMessage(wnd_->hwnd(), WM_COMMAND, 28, 0);
    EXPECT_EQ(wnd_->hwnd(), nullptr);
    EXPECT_FALSE(platform::GetNotifyIconState().present);
    // While the loop drains, no login window opens and a late login result
    // is not taken (it would store the session again).
    EXPECT_EQ(wnd_->OpenLoginWindow(), 0);
    EXPECT_TRUE(
        Deliver(*wnd_, ELWSE_RETURN_OK, "tok$^$$^$$^$N$^$late$^$s$^$$^$$^$SESSION_REFRESH_TRUE"));
    EXPECT_EQ(wnd_->login_info()[kLoginSessionId], "sid5");
    EXPECT_NE(UserValue(u"veskSystemValSID"), u"late");
    if (stay) {
      EXPECT_TRUE(started_.empty());
      EXPECT_NE(UserValue(u"veskSystemValAccount"), u"<absent>");  // saved for the next start
    } else {
      // Forgotten, and the login-window program asked once to end the session.
      ASSERT_EQ(started_.size(), 1u);
      EXPECT_EQ(started_[0].args, (std::vector<std::string>{"sessionIDdelete", "sid5"}));
      EXPECT_EQ(UserValue(u"veskSystemValAccount"), u"<absent>");
      EXPECT_TRUE(wnd_->GetAccounts().empty());
    }
  }
  MutableSettingsForStartup().string_protection_guid.clear();
}

}  // namespace
}  // namespace vesk

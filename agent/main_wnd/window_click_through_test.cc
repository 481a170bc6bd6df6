// The agent window on a real X server (a private Xvfb): it is shown, then
// clicked through with the pointer as a person would (XTest from a second
// connection), and what the server shows is read back after each step.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/main_wnd/main_wnd.h"
#include "agent/signaling/peer_connection_client.h"
#include "agent/window/agent_window.h"
#include "agent/window/report_window.h"
#include "agent/window/x11_display.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "platform/base/strconv.h"
#include "platform/base/temp_dir.h"
#include "platform/shell/shell.h"
#include "platform/test_support/private_xvfb.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/window_x11/x11_backend.h"
#include "rtc/base/thread.h"
#include "rtc/base/ui_loop.h"
#include "testing/gateway/fake_gateway.h"
#include "testing/report_server/report_server_process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

class WindowClickThrough : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::PrivateXvfb::Available())
      GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(xvfb_.Start());
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    unsetenv("VESK_WINDOW");
    rtc::Thread::WrapCurrent();
    ASSERT_TRUE(window::UseX11DisplayWhenThere());
    x11_ = dynamic_cast<platform::X11Backend*>(platform::GetWindowBackend());
    ASSERT_TRUE(x11_);
    platform::ResetShellForTests();
    pointer_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_TRUE(pointer_);
    wnd_ = std::make_unique<MainWnd>(nullptr);
    ASSERT_TRUE(wnd_->CreateMainWindow());
    view_ = wnd_->agent_window();
    ASSERT_TRUE(view_);
  }
  void TearDown() override {
    if (wnd_) {
      // The window's end posts WM_QUIT (also when the test closed it): take
      // it, so the next test's loop runs.
      if (wnd_->hwnd())
        platform::DestroyWindow(wnd_->hwnd());
      rtc::PumpMessagesUntil(
          std::chrono::steady_clock::now() + 2s, [] { return true; }, [](rtc::Msg*) {});
    }
    wnd_.reset();
    if (pointer_)
      XCloseDisplay(pointer_);
    window::StopUsingX11Display();
  }

  // Handles messages until `done` holds (at most `limit`).
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = test::kHangBound) {
    return rtc::PumpMessagesUntil(
               std::chrono::steady_clock::now() + limit, [&] { return !done(); },
               [&](rtc::Msg* m) {
                 if (!wnd_->PreTranslateMessage(m)) {
                   rtc::TranslateMessage(m);
                   rtc::DispatchMessage(m);
                 }
               }) ||
           done();
  }
  void Settle(std::chrono::milliseconds t = 150ms) {
    PumpUntil([] { return false; }, t);
  }

  // Moves the pointer to a client point of the window and clicks there.
  void ClickAt(int x, int y) {
    platform::RECT r;
    ASSERT_TRUE(platform::GetWindowRect(wnd_->hwnd(), &r));
    ClickAtScreen(r.left + x, r.top + y);
  }

  // Clicks at a screen point.
  void ClickAtScreen(int x, int y) {
    XTestFakeMotionEvent(pointer_, 0, x, y, 0);
    XFlush(pointer_);
    Settle(60ms);
    XTestFakeButtonEvent(pointer_, 1, True, 0);
    XFlush(pointer_);
    Settle(60ms);
    XTestFakeButtonEvent(pointer_, 1, False, 0);
    XFlush(pointer_);
  }
  // Types `text` on the keyboard: each character's key, from a spare key
  // given that character's symbol when the keyboard map has none.
  void TypeOnKeyboard(std::u16string_view text) {
    int min = 0, max = 0;
    XDisplayKeycodes(pointer_, &min, &max);
    for (char16_t c : text) {
      const KeySym sym = c < 0x80 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 + c);
      KeyCode code = XKeysymToKeycode(pointer_, sym);
      if (code == 0) {
        code = static_cast<KeyCode>(max);
        KeySym mapped = sym;
        XChangeKeyboardMapping(pointer_, code, 1, &mapped, 1);
        XSync(pointer_, False);
        Settle(100ms);  // the agent reads the new map
      }
      XTestFakeKeyEvent(pointer_, code, True, 0);
      XTestFakeKeyEvent(pointer_, code, False, 0);
      XFlush(pointer_);
      Settle(20ms);
    }
  }

  // What the X server shows equals the window's last painted picture (and
  // so the page the view is on), apart from a few antialiased pixels.
  void ExpectScreenShowsThePage(const std::string& step) {
    ASSERT_TRUE(PumpUntil([&] {
      auto shot = x11_->Screenshot(wnd_->hwnd());
      if (!shot)
        return false;
      const gfx::Surface& back = view_->back_buffer();
      if (shot->width() != back.width() || shot->height() != back.height())
        return false;
      int off = 0;
      for (int y = 0; y < shot->height(); y += 2)
        for (int x = 0; x < shot->width(); x += 2)
          off += (shot->Pixel(x, y) & 0xFFFFFF) != (back.Pixel(x, y) & 0xFFFFFF);
      return off == 0;
    })) << step;
    std::filesystem::create_directories("screenshots");
    if (auto shot = x11_->Screenshot(wnd_->hwnd()))
      shot->SavePng("screenshots/x11_" + step + ".png");
  }

  // What the X server shows of an open menu is what it was drawn as.
  void ExpectScreenShowsTheMenu(size_t level, const std::string& step) {
    ASSERT_TRUE(PumpUntil([&] {
      auto shot = x11_->MenuScreenshot(level);
      const gfx::Surface* drawn = x11_->MenuPicture(level);
      if (!shot || !drawn || shot->width() != drawn->width() || shot->height() != drawn->height())
        return false;
      for (int y = 0; y < shot->height(); y += 2)
        for (int x = 0; x < shot->width(); x += 2)
          if ((shot->Pixel(x, y) & 0xFFFFFF) != (drawn->Pixel(x, y) & 0xFFFFFF))
            return false;
      return true;
    })) << step;
    std::filesystem::create_directories("screenshots");
    if (auto shot = x11_->MenuScreenshot(level))
      shot->SavePng("screenshots/x11_" + step + ".png");
  }

  // A private X server, so that the pointer and the focus are ours.
  test::PrivateXvfb xvfb_;
  platform::X11Backend* x11_ = nullptr;
  Display* pointer_ = nullptr;
  std::unique_ptr<MainWnd> wnd_;
  window::AgentWindow* view_ = nullptr;
};

TEST_F(WindowClickThrough, PagesSwitchUnderThePointerAndTheCloseBoxHides) {
  wnd_->ShowNotice(u"Streaming has begun.\r\nLumen Quest", true, NoticeArgs());
  view_->ShowPage(window::kPageMain, true);
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  ExpectScreenShowsThePage("main");
  // The main page is the status animation over the dark background.
  auto main_shot = x11_->Screenshot(wnd_->hwnd());
  ASSERT_TRUE(main_shot);
  EXPECT_EQ(main_shot->Pixel(5, 100) & 0xFFFFFF, 0x282F3Bu);
  EXPECT_EQ(main_shot->Pixel(75, 295) & 0xFFFFFF, 0x313A47u);

  // Hovering a button shows its hover look.
  platform::RECT r;
  platform::GetWindowRect(wnd_->hwnd(), &r);
  XTestFakeMotionEvent(pointer_, 0, r.left + 105, r.top + 295, 0);
  XFlush(pointer_);
  ASSERT_TRUE(PumpUntil([&] { return view_->state().hover_button == 3; }));

  // The notices button slides to the notices page, which lists the notice.
  ClickAt(105, 295);
  ASSERT_TRUE(PumpUntil([&] { return view_->state().page == window::kPageNotices; }));
  ExpectScreenShowsThePage("notices");
  EXPECT_EQ(view_->state().notices.size(), 1u);
  EXPECT_FALSE(view_->state().notice_badge);

  // Back, then the linked-account page.
  ClickAt(30, 70);
  ASSERT_TRUE(PumpUntil([&] { return view_->state().page == window::kPageMain; }));
  ExpectScreenShowsThePage("main_again");
  ClickAt(150, 295);
  ASSERT_TRUE(PumpUntil([&] { return view_->state().page == window::kPageAccounts; }));
  ExpectScreenShowsThePage("accounts");

  // A press that leaves its button before the release does nothing.
  platform::GetWindowRect(wnd_->hwnd(), &r);
  XTestFakeMotionEvent(pointer_, 0, r.left + 30, r.top + 70, 0);
  XTestFakeButtonEvent(pointer_, 1, True, 0);
  XTestFakeMotionEvent(pointer_, 0, r.left + 150, r.top + 200, 0);
  XTestFakeButtonEvent(pointer_, 1, False, 0);
  XFlush(pointer_);
  Settle(300ms);
  EXPECT_EQ(view_->state().page, window::kPageAccounts);

  // The close box hides the window; the page stays.
  ClickAt(270, 22);
  ASSERT_TRUE(PumpUntil([&] { return !platform::IsWindowVisible(wnd_->hwnd()); }));
  EXPECT_EQ(view_->state().page, window::kPageAccounts);
  ASSERT_TRUE(PumpUntil([&] { return !x11_->Screenshot(wnd_->hwnd()); }));  // unmapped
}

TEST_F(WindowClickThrough, OverlayButtonsTakeTheClicksFirst) {
  view_->state().overlay = 301;
  view_->ShowPage(window::kPageMain, true);
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  ExpectScreenShowsThePage("overlay_301");
  bool kept = false;
  view_->on_keep_signed_in = [&] { kept = true; };
  // The page's notices button lies under the overlay's dimming: nothing.
  ClickAt(105, 295);
  Settle(300ms);
  EXPECT_EQ(view_->state().page, window::kPageMain);
  EXPECT_EQ(view_->state().overlay, 301);
  // "Keep logged in" closes the overlay and keeps the session.
  ClickAt(80, 249);
  ASSERT_TRUE(PumpUntil([&] { return view_->state().overlay == window::kOverlayNone; }));
  EXPECT_TRUE(kept);
  ExpectScreenShowsThePage("overlay_closed");
}

TEST_F(WindowClickThrough, MenusOpenFromTheMenuButtonAndTheTrayIcon) {
  EXPECT_EQ(platform::GetNotifyIconState().icon, 153);  // signed out
  view_->ShowPage(window::kPageMain, true);
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  EXPECT_EQ(platform::GetNotifyIconState().icon, 157);  // signed in
  ExpectScreenShowsThePage("main_for_menu");

  // The menu button opens the window menu, drawn where the pointer is.
  ClickAt(195, 295);
  ASSERT_TRUE(
      PumpUntil([&] { return platform::ShownMenu() != nullptr && x11_->open_menu_levels() == 1; }));
  auto report = platform::FindMenuItem(platform::ShownMenu(), 32);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text, u"오류 제보");
  EXPECT_FALSE(platform::PickMenuItem(34));  // the disabled status line
  ExpectScreenShowsTheMenu(0, "window_menu");
  // A press outside the menu closes it; so does Escape.
  platform::RECT r;
  platform::GetWindowRect(wnd_->hwnd(), &r);
  XTestFakeMotionEvent(pointer_, 0, r.left + 20, r.top + 380, 0);
  XTestFakeButtonEvent(pointer_, 1, True, 0);
  XTestFakeButtonEvent(pointer_, 1, False, 0);
  XFlush(pointer_);
  ASSERT_TRUE(
      PumpUntil([&] { return platform::ShownMenu() == nullptr && x11_->open_menu_levels() == 0; }));
  EXPECT_EQ(view_->state().page, window::kPageMain);  // the press went to the menu, not the page
  ClickAt(195, 295);
  ASSERT_TRUE(PumpUntil([&] { return x11_->open_menu_levels() == 1; }));
  XTestFakeKeyEvent(pointer_, XKeysymToKeycode(pointer_, XK_Escape), True, 0);
  XTestFakeKeyEvent(pointer_, XKeysymToKeycode(pointer_, XK_Escape), False, 0);
  XFlush(pointer_);
  ASSERT_TRUE(
      PumpUntil([&] { return platform::ShownMenu() == nullptr && x11_->open_menu_levels() == 0; }));

  // Notices off, from the settings submenu: the pointer opens it and clicks
  // the drawn item.
  ClickAt(195, 295);
  ASSERT_TRUE(PumpUntil([&] { return x11_->open_menu_levels() == 1; }));
  const auto settings = x11_->SubmenuItemScreenRect(GetLocalizedText(27));
  ASSERT_TRUE(settings);
  XTestFakeMotionEvent(pointer_, 0, settings->left + 20, (settings->top + settings->bottom) / 2, 0);
  XFlush(pointer_);
  ASSERT_TRUE(PumpUntil([&] { return x11_->open_menu_levels() == 2; }));
  ExpectScreenShowsTheMenu(1, "settings_menu");
  const auto item = x11_->MenuItemScreenRect(25);
  ASSERT_TRUE(item);
  const bool notices = Settings().notices_enabled;
  XTestFakeMotionEvent(pointer_, 0, item->right - 10, (item->top + item->bottom) / 2, 0);
  XFlush(pointer_);
  Settle(60ms);
  XTestFakeButtonEvent(pointer_, 1, True, 0);
  XTestFakeButtonEvent(pointer_, 1, False, 0);
  XFlush(pointer_);
  ASSERT_TRUE(PumpUntil([&] { return Settings().notices_enabled != notices; }));
  EXPECT_EQ(platform::ShownMenu(), nullptr);  // the menu went away with the pick
  EXPECT_EQ(x11_->open_menu_levels(), 0u);
  MutableSettingsForStartup().notices_enabled = notices;

  // A right click on the tray icon opens the tray menu; its linked-account
  // item, reached with the keys, shows the account page.
  ASSERT_TRUE(platform::ClickNotifyIcon(WM_RBUTTONDOWN));
  ASSERT_TRUE(
      PumpUntil([&] { return platform::ShownMenu() != nullptr && x11_->open_menu_levels() == 1; }));
  EXPECT_TRUE(platform::FindMenuItem(platform::ShownMenu(), 22));
  EXPECT_FALSE(platform::FindMenuItem(platform::ShownMenu(), 32));
  for (KeySym key : {XK_Down, XK_Down, XK_Return}) {  // "Open Vesk", then "Linked Account"
    XTestFakeKeyEvent(pointer_, XKeysymToKeycode(pointer_, key), True, 0);
    XTestFakeKeyEvent(pointer_, XKeysymToKeycode(pointer_, key), False, 0);
  }
  XFlush(pointer_);
  ASSERT_TRUE(PumpUntil([&] { return view_->state().page == window::kPageAccounts; }));
  ExpectScreenShowsThePage("accounts_from_tray");

  // "Close" ends the window and takes the tray icon away.
  ASSERT_TRUE(platform::ClickNotifyIcon(WM_RBUTTONDOWN));
  ASSERT_TRUE(PumpUntil([] { return platform::ShownMenu() != nullptr; }));
  ASSERT_TRUE(platform::PickMenuItem(28));
  ASSERT_TRUE(PumpUntil([&] { return wnd_->hwnd() == nullptr; }));
  EXPECT_FALSE(platform::GetNotifyIconState().present);
}

TEST_F(WindowClickThrough, TheHeaderDragsTheWindow) {
  view_->ShowPage(window::kPageMain, true);
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  ExpectScreenShowsThePage("main_before_drag");
  platform::RECT start;
  ASSERT_TRUE(platform::GetWindowRect(wnd_->hwnd(), &start));
  // Pressed on the logo, moved, released: the window follows the pointer.
  XTestFakeMotionEvent(pointer_, 0, start.left + 100, start.top + 25, 0);
  XTestFakeButtonEvent(pointer_, 1, True, 0);
  XFlush(pointer_);
  Settle(60ms);
  XTestFakeMotionEvent(pointer_, 0, start.left + 160, start.top + 65, 0);
  XFlush(pointer_);
  Settle(60ms);
  XTestFakeMotionEvent(pointer_, 0, start.left + 140, start.top + 95, 0);
  XTestFakeButtonEvent(pointer_, 1, False, 0);
  XFlush(pointer_);
  const platform::RECT want{start.left + 40, start.top + 70, start.right + 40, start.bottom + 70};
  ASSERT_TRUE(PumpUntil([&] {
    platform::RECT r;
    return platform::GetWindowRect(wnd_->hwnd(), &r) && r == want;
  }));
  EXPECT_EQ(view_->state().page, window::kPageMain);  // no button acted
  // The X server has it there too.
  ASSERT_TRUE(PumpUntil([&] {
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(pointer_, x11_->XWindowOf(wnd_->hwnd()), DefaultRootWindow(pointer_), 0,
                          0, &x, &y, &child);
    return x == want.left && y == want.top;
  }));
  // A press on the close box still closes; it does not drag.
  ClickAt(270, 22);
  ASSERT_TRUE(PumpUntil([&] { return !platform::IsWindowVisible(wnd_->hwnd()); }));
}

// An error report from the window menu: the report window opens over the
// agent window, takes a text typed on the keyboard, and sends it with the
// logs to the report server's stand-in, which checks every byte; the sent
// report ends the window with its notice.
TEST_F(WindowClickThrough, AnErrorReportIsTypedSentAndNoticed) {
  const test::ScratchDir dir("vesk_click_report");
  ASSERT_FALSE(dir.path().empty());
  const std::string root = dir.path();
  report_server::ReportServerProcess server(root);
  ASSERT_TRUE(server.Start());
  // The agent's private folder with a log to send, and its report settings.
  const std::string folder = root + "/private";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  setenv("VESK_TEMP_DIR", folder.c_str(), 1);
  ASSERT_EQ(platform::PrivateTempDir(), folder + "/");
  std::ofstream(folder + "/v1click.log") << "a line of the agent's log\n";
  std::ofstream(root + "/config.ini")
      << "report_server_live=127.0.0.1\nreport_server_port=" << server.port()
      << "\nreport_server_ca_file=" << server.ca_file() << "\n";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root);
  LoadSettings();
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(Settings().notices_enabled);

  view_->ShowPage(window::kPageMain, true);
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  ExpectScreenShowsThePage("main_for_report");
  ClickAt(195, 295);
  ASSERT_TRUE(PumpUntil([] { return platform::ShownMenu() != nullptr; }));
  ASSERT_TRUE(platform::PickMenuItem(32));
  window::ReportWindowThread* report = nullptr;
  std::optional<window::ReportWindowSnapshot> s;
  ASSERT_TRUE(PumpUntil([&] {
    report = wnd_->report_window();
    s = report ? report->Snapshot() : std::nullopt;
    return s && s->form_visible;
  }));
  // Placed from the agent window's corner, and drawn on the screen.
  platform::RECT agent;
  platform::GetWindowRect(wnd_->hwnd(), &agent);
  EXPECT_EQ(s->form_rect.left, agent.left + 85);
  EXPECT_EQ(s->form_rect.top, agent.top + 110);
  const HWND form = s->form;
  ASSERT_TRUE(PumpUntil([&] {
    auto shot = x11_->Screenshot(form);
    return shot && (shot->Pixel(200, 5) & 0xFFFFFF) == 0x181D25u &&
           (shot->Pixel(10, 200) & 0xFFFFFF) == 0x20252Fu &&
           (shot->Pixel(30, 420) & 0xFFFFFF) == 0x72FFB4u;
  }));
  // A second choice of the item (the form now covers the menu button) opens
  // no second window.
  rtc::PostMessage(wnd_->hwnd(), WM_COMMAND, 32, 0);
  Settle(200ms);
  EXPECT_EQ(report->Snapshot()->form, form);

  // The form's top band drags it; the close mark beside the band does not.
  XTestFakeMotionEvent(pointer_, 0, s->form_rect.left + 200, s->form_rect.top + 30, 0);
  XTestFakeButtonEvent(pointer_, 1, True, 0);
  XFlush(pointer_);
  Settle(60ms);
  XTestFakeMotionEvent(pointer_, 0, s->form_rect.left + 230, s->form_rect.top + 50, 0);
  XFlush(pointer_);
  Settle(60ms);
  XTestFakeMotionEvent(pointer_, 0, s->form_rect.left + 170, s->form_rect.top + 10, 0);
  XTestFakeButtonEvent(pointer_, 1, False, 0);
  XFlush(pointer_);
  const platform::RECT moved{s->form_rect.left - 30, s->form_rect.top - 20, s->form_rect.right - 30,
                             s->form_rect.bottom - 20};
  ASSERT_TRUE(PumpUntil([&] {
    s = report->Snapshot();
    return s && s->form_rect == moved;
  }));
  EXPECT_EQ(s->state, 0);

  // A click into the field takes the placeholder away; the keyboard types.
  ClickAtScreen(s->form_rect.left + 60, s->form_rect.top + 120);
  ASSERT_TRUE(PumpUntil([&] { return report->Snapshot()->user_text; }));
  TypeOnKeyboard(u"no sound 소리");
  ASSERT_TRUE(PumpUntil([&] { return report->Snapshot()->field_text == u"no sound 소리"; }))
      << platform::Utf16ToUtf8(report->Snapshot()->field_text);
  ASSERT_TRUE(PumpUntil([&] {
    auto shot = x11_->Screenshot(form);
    int bright = 0;
    for (int y = 104; shot && y < 124; ++y)
      for (int x = 40; x < 140; ++x)
        bright += (shot->Pixel(x, y) & 0xFF) > 0xE0;
    return bright > 20;  // the typed text in its light colour
  }));
  if (auto shot = x11_->Screenshot(form))
    shot->SavePng("screenshots/x11_report_form_typed.png");

  ClickAtScreen(s->form_rect.left + 100, s->form_rect.top + 400);
  ASSERT_TRUE(PumpUntil([&] { return !report->open(); }));
  const auto records = server.Records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["description"].asString(), "no sound 소리");
  EXPECT_EQ(records[0]["ended"].asString(), "end-block");
  EXPECT_EQ(records[0]["problems"].size(), 0u) << records[0]["problems"].toStyledString();
  ASSERT_EQ(records[0]["files"].size(), 1u);
  EXPECT_EQ(records[0]["files"][0]["name"].asString(), "v1click.log");
  // The notice of the sent report, and the window is gone from the screen.
  ASSERT_TRUE(PumpUntil([] {
    for (const auto& b : platform::GetNotifyIconState().balloons)
      if (b.title == u"오류 제보 완료" && b.text == u"서비스 개선에 도움을 주셔서 감사합니다.")
        return true;
    return false;
  }));
  EXPECT_FALSE(x11_->Screenshot(form));
  server.Stop();
}

TEST_F(WindowClickThrough, LinkAnAccountFromItsRowAndScrollTheList) {
  // Signed in at the gateway stand-in, with the launcher's account unlinked
  // and five more accounts, so the list scrolls.
  gateway::FakeGateway gateway;
  ASSERT_GT(gateway.Start(), 0);
  std::string token = "token-abc";
  bool auto_login = false, cafe_ip = false;
  auto client = std::make_unique<PeerConnectionClient>(wnd_.get());
  client->set_server("127.0.0.1", gateway.port());
  client->set_gateway_public_key(gateway.GatewayKeyText());
  client->set_login_source({&token, &auto_login, &cafe_ip});
  wnd_->set_game_link_client(client.get());
  // The window goes before the client it stops.
  struct WindowFirst {
    MainWnd* wnd;
    ~WindowFirst() {
      if (wnd->hwnd())
        platform::DestroyWindow(wnd->hwnd());
      wnd->set_game_link_client(nullptr);
    }
  } window_first{wnd_.get()};
  client->Connect();
  ASSERT_TRUE(PumpUntil([&] { return client->state() == GameLinkClient::STATE_CONNECTED; }));
  AccountMap& accounts = wnd_->GetAccounts();
  accounts[gateway.user_id].enabled = true;
  accounts[gateway.user_id].email = "me@example.org";
  accounts[gateway.user_id].time_stamp_msec = 100;
  for (int i = 0; i < 6; ++i) {
    AccountInfo a;
    a.type = 2;
    a.email = "player" + std::to_string(i) + "@example.com";
    a.maskedEmail = "pl***" + std::to_string(i) + "@example.com";
    a.name = u"Player";
    a.display_name = "Player " + a.maskedEmail;
    a.time = "12-26 20:4" + std::to_string(i);
    a.time_stamp_msec = 90 - i;  // this order, after the user's own
    a.is_launcher = i == 0;
    a.enabled = i % 2 == 1;
    accounts["account-" + std::to_string(i)] = a;
  }
  wnd_->RebuildAccountDisplayList();
  view_->ShowPage(window::kPageAccounts, true);
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  // Whether the screen shows the first row's switch as the second row's
  // (a linked account's).
  auto first_switch_is_linked = [&] {
    auto shot = x11_->Screenshot(wnd_->hwnd());
    if (!shot)
      return false;
    for (int y = 163; y < 183; ++y)
      for (int x = 240; x < 277; ++x)
        if ((shot->Pixel(x, y) & 0xFFFFFF) != (shot->Pixel(x, y + 59) & 0xFFFFFF))
          return false;
    return true;
  };
  ASSERT_TRUE(PumpUntil([&] { return view_->state().first_account_top == 152; }));
  ExpectScreenShowsThePage("accounts_to_link");
  ASSERT_EQ(view_->state().accounts.size(), 6u);  // the user's own account has no row
  ASSERT_FALSE(view_->state().accounts[0].enabled);
  EXPECT_FALSE(first_switch_is_linked());

  // The first row's switch asks first (dialog 101); "connect" links it.
  ClickAt(258, 165);
  ASSERT_TRUE(PumpUntil([&] { return view_->state().sub_page == 101; }));
  Settle();
  ExpectScreenShowsThePage("link_dialog");
  EXPECT_EQ(view_->state().dialog_account.display_name, u"Player pl***0@example.com");
  ClickAt(90, 258);
  ASSERT_TRUE(PumpUntil([&] {
    for (const gateway::Frame& f : gateway.Received())
      if (f.command == "SetAgentInfo" &&
          f.body.find("<ClientUserId>account-0</ClientUserId>") != std::string::npos &&
          f.body.find("<ProxyStatus>1</ProxyStatus>") != std::string::npos)
        return true;
    return false;
  }));
  ASSERT_TRUE(PumpUntil(
      [&] { return view_->state().sub_page == 1 && view_->state().accounts[0].enabled; }));
  EXPECT_TRUE(accounts["account-0"].enabled);
  ASSERT_TRUE(PumpUntil(first_switch_is_linked));
  ExpectScreenShowsThePage("account_linked");

  // The wheel over the list scrolls it by 36 pixels a notch.
  platform::RECT r;
  platform::GetWindowRect(wnd_->hwnd(), &r);
  XTestFakeMotionEvent(pointer_, 0, r.left + 150, r.top + 230, 0);
  XTestFakeButtonEvent(pointer_, 5, True, 0);
  XTestFakeButtonEvent(pointer_, 5, False, 0);
  XFlush(pointer_);
  ASSERT_TRUE(PumpUntil([&] { return view_->state().account_list.pos == 36; }));
  // Painted so: the first row's top moved up by as much.
  ASSERT_TRUE(PumpUntil([&] { return view_->state().first_account_top == 152 - 36; }));
  ExpectScreenShowsThePage("accounts_scrolled");
}

TEST_F(WindowClickThrough, ADpiChangeOnTheDisplayResizesTheWindow) {
  view_->ShowPage(window::kPageMain, true);
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  ExpectScreenShowsThePage("main_at_96_dpi");
  platform::RECT before;
  ASSERT_TRUE(platform::GetWindowRect(wnd_->hwnd(), &before));
  // The desktop's settings say 144 DPI now (as a settings daemon writes them).
  const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t144\n";
  XChangeProperty(pointer_, DefaultRootWindow(pointer_),
                  XInternAtom(pointer_, "RESOURCE_MANAGER", False), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XFlush(pointer_);
  ASSERT_TRUE(PumpUntil([&] {
    platform::RECT r;
    return platform::GetWindowRect(wnd_->hwnd(), &r) && r.right - r.left == 450 &&
           r.bottom - r.top == 615;
  }));
  platform::RECT r;
  platform::GetWindowRect(wnd_->hwnd(), &r);
  EXPECT_EQ(r.left, before.left);  // resized in place
  EXPECT_EQ(r.top, before.top);
  EXPECT_EQ(view_->state().dpi, 144);
  ExpectScreenShowsThePage("main_at_144_dpi");
  XDeleteProperty(pointer_, DefaultRootWindow(pointer_),
                  XInternAtom(pointer_, "RESOURCE_MANAGER", False));
  XFlush(pointer_);
}

}  // namespace
}  // namespace vesk

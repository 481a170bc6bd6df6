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
#include <thread>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/gamelink_test_support.h"
#include "agent/login/login_window_server.h"
#include "agent/main_wnd/login_state.h"
#include "agent/main_wnd/main_wnd.h"
#include "agent/signaling/peer_connection_client.h"
#include "agent/window/agent_window.h"
#include "agent/window/desktop_tray_host.h"
#include "agent/window/message_box_window.h"
#include "agent/window/report_window.h"
#include "agent/window/x11_display.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/registry_key.h"
#include "common/src/utilities.h"
#include "platform/base/strconv.h"
#include "platform/base/temp_dir.h"
#include "platform/glib/glib_ptr.h"
#include "platform/shell/shell.h"
#include "platform/test_support/private_xvfb.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/window_x11/x11_backend.h"
#include "platform/x11/x11_ptr.h"
#include "rtc/base/thread.h"
#include "rtc/base/ui_loop.h"
#include "testing/desktop_bus/fake_desktop_bus.h"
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

// A small window manager (openbox) on the private display, for the cases a
// desktop has one.
class WindowManager {
 public:
  bool Start(const std::string& display, Display* watch) {
    if (system("command -v openbox >/dev/null 2>&1") != 0)
      return false;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    // It runs once it holds the screen's WM_S0 selection and has named its
    // check window (it takes new windows from then on).
    const Atom selection = XInternAtom(watch, "WM_S0", False);
    const Atom check = XInternAtom(watch, "_NET_SUPPORTING_WM_CHECK", False);
    for (int i = 0; i < 250; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      platform::XFreePtr<unsigned char> data;
      const bool named =
          XGetWindowProperty(watch, DefaultRootWindow(watch), check, 0, 1, False, XA_WINDOW, &type,
                             &format, &count, &after, data.Receive()) == Success &&
          count == 1;
      if (named && XGetSelectionOwner(watch, selection) != 0) {
        usleep(300000);  // its start-up's last steps
        return true;
      }
      usleep(20000);
    }
    return false;
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

class WindowClickThrough : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::PrivateXvfb::Available())
      GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(xvfb_.Start());
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    // The settings the window writes (notices, stay signed in, the session)
    // go to a store of the test's own.
    ASSERT_FALSE(registry_.path().empty());
    setenv("VESK_REGISTRY_ROOT", registry_.path().c_str(), 1);
    GetLoginState() = LoginState();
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
    GetLoginState() = LoginState();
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
  // Presses and releases the key of `sym`, from a spare key given that
  // symbol when the keyboard map has none.
  void PressKeysym(KeySym sym) {
    int min = 0, max = 0;
    XDisplayKeycodes(pointer_, &min, &max);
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
  // Types `text` on the keyboard, a character's key each.
  void TypeOnKeyboard(std::u16string_view text) {
    for (char16_t c : text)
      PressKeysym(c < 0x80 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000 + c));
  }
  // How often the login-window stand-in was started to sign in (its log).
  static int LoginWindowStarts(const std::string& log) {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line.rfind("argv [vesk-login]", 0) == 0;
    return n;
  }
  // Who has the keyboard on the display.
  Window KeyboardFocus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(pointer_, &focus, &revert);
    return focus;
  }

  std::string Describe() {
    auto shot = x11_->Screenshot(wnd_->hwnd());
    const gfx::Surface& back = view_->back_buffer();
    if (shot)
      shot->SavePng("screenshots/x11_mismatch.png");
    return shot ? std::to_string(shot->width()) + "x" + std::to_string(shot->height()) + " vs " +
                      std::to_string(back.width()) + "x" + std::to_string(back.height())
                : "no shot";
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
    })) << step
        << " " << Describe();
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
  const test::ScratchDir registry_{"vesk_click_registry"};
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
  LoginInfo info;
  info[kLoginAvailable] = "AVAILABLE_TRUE";
  info[kLoginSessionId] = "sid-9";
  wnd_->SetLoginInfoForTests(info);
  view_->ShowPage(window::kPageMain, true);  // asks whether to stay signed in
  ASSERT_EQ(view_->state().overlay, 301);
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  ExpectScreenShowsThePage("overlay_301");
  // The page's notices button lies under the overlay's dimming: nothing.
  ClickAt(105, 295);
  Settle(300ms);
  EXPECT_EQ(view_->state().page, window::kPageMain);
  EXPECT_EQ(view_->state().overlay, 301);
  // "Keep logged in" closes the overlay and stays signed in, checked in the menu.
  ClickAt(80, 249);
  ASSERT_TRUE(PumpUntil([&] { return view_->state().overlay == window::kOverlayNone; }));
  EXPECT_TRUE(GetLoginState().stay_signed_in);
  auto item = platform::FindMenuItem(wnd_->SettingsMenu(), 36);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->flags & platform::MF_CHECKED);
  std::u16string sid;
  EXPECT_TRUE(ReadRegistryString(kAgentRegistryKey, u"veskSystemValSID", &sid));
  EXPECT_EQ(sid, u"sid-9");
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

  // A game has the keyboard (no window manager hands it on): a click into
  // the field takes it, and the placeholder away; the keyboard types, and a
  // character composed through the input method (Compose, apostrophe, e)
  // arrives as the one character.
  const Window game =
      XCreateSimpleWindow(pointer_, DefaultRootWindow(pointer_), 900, 700, 100, 100, 0, 0, 0);
  XMapWindow(pointer_, game);
  XSync(pointer_, False);
  Settle(100ms);
  XSetInputFocus(pointer_, game, RevertToParent, CurrentTime);
  XSync(pointer_, False);
  ASSERT_EQ(KeyboardFocus(), game);
  ClickAtScreen(s->form_rect.left + 60, s->form_rect.top + 120);
  ASSERT_TRUE(PumpUntil([&] { return report->Snapshot()->user_text; }));
  ASSERT_TRUE(PumpUntil([&] { return KeyboardFocus() == x11_->XWindowOf(form); }));
  TypeOnKeyboard(u"no sound 소리 ");
  for (KeySym sym : {XK_Multi_key, XK_apostrophe, XK_e})
    PressKeysym(sym);
  ASSERT_TRUE(PumpUntil([&] { return report->Snapshot()->field_text == u"no sound 소리 é"; }))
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
  EXPECT_EQ(records[0]["description"].asString(), "no sound 소리 é");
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

// Every balloon the window shows reaches the desktop's notification server
// with its texts (a text from outside escaped for a server that reads
// markup); a click on one is the balloon's click: signed out, the login
// window opens.
TEST_F(WindowClickThrough, EveryBalloonIsADesktopNoticeAndItsClickOpensTheLoginWindow) {
  if (system("command -v dbus-daemon >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no dbus-daemon";
  desktop_bus::FakeDesktopBus desktop;
  ASSERT_TRUE(desktop.Start());
  setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address().c_str(), 1);
  ASSERT_TRUE(window::UseDesktopTrayWhenThere());
  MutableSettingsForStartup().notices_enabled = true;
  // Declared before what runs the login window, so removed after it ends.
  const test::ScratchDir scratch("vesk_click_notice");
  const std::string root = scratch.path();
  ASSERT_FALSE(root.empty());
  setenv("VLG_LOG", (root + "/vlg.log").c_str(), 1);
  setenv("VLG_STEPS", "close", 1);
  test::RecordingGameLinkClient client;
  wnd_->set_game_link_client(&client);

  wnd_->ShowNotice(u"Account not linked\r\nA <b>gateway</b> text & more", true, NoticeArgs());
  rtc::PostMessage(wnd_->hwnd(), kReportSentMessage, 0, 0);
  auto room = Conductor::Create(&client, wnd_.get(), nullptr);
  room->room().room_state_ = GRS_PEER_CONNECTED;
  room->room().room_type_ = VESK_ROOM_TYPE_APP;
  wnd_->GetConductors().push_back(room);
  wnd_->OnStreamingStarted(room.get());
  room->room().room_state_ = GRS_IN_ROOM;
  wnd_->OnStreamingEnded(room.get());
  ASSERT_TRUE(PumpUntil([&] { return desktop.Notices().size() >= 4; }));
  const std::vector<desktop_bus::Notice> notices = desktop.Notices();
  const std::string alias = " \n- " + client.device_alias();
  const struct {
    std::string summary, body;
  } want[] = {
      {"Account not linked", "A &lt;b&gt;gateway&lt;/b&gt; text &amp; more"},
      {"오류 제보 완료", "서비스 개선에 도움을 주셔서 감사합니다."},
      {platform::Utf16ToUtf8(GetLocalizedText(43)) + alias, " "},
      {platform::Utf16ToUtf8(GetLocalizedText(44)) + alias, " "},
  };
  ASSERT_EQ(notices.size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.summary);
    const desktop_bus::Notice* found = nullptr;
    for (const desktop_bus::Notice& n : notices)
      if (n.summary == w.summary)
        found = &n;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->body, w.body);
    EXPECT_EQ(found->app_name, "Vesk");
    EXPECT_EQ(found->timeout, -1);
  }
  // Notices off: no notice, and the icon still changes.
  MutableSettingsForStartup().notices_enabled = false;
  wnd_->ShowNotice(u"Quiet\r\nnot shown", false, NoticeArgs());
  Settle(300ms);
  EXPECT_EQ(desktop.Notices().size(), std::size(want));
  MutableSettingsForStartup().notices_enabled = true;

  auto login_windows = [&] { return LoginWindowStarts(root + "/vlg.log"); };
  desktop.InvokeAction(notices[0].id, "default");
  ASSERT_TRUE(PumpUntil([&] { return login_windows() == 1; }));
  desktop.InvokeAction(9999, "default");  // not ours: nothing
  Settle(300ms);
  EXPECT_EQ(login_windows(), 1);

  wnd_->GetConductors().clear();
  wnd_->set_game_link_client(nullptr);
  StopLoginWindowServer();
  window::StopUsingDesktopTray();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("VLG_LOG");
  unsetenv("VLG_STEPS");
}

// Under a window manager the window is shown, takes the keyboard, drags,
// and after its close box or the window manager's close it comes back from
// the tray icon, in front and with the keyboard.
TEST_F(WindowClickThrough, UnderAWindowManagerTheWindowComesBackWithTheKeyboard) {
  WindowManager wm;
  if (!wm.Start(xvfb_.display(), pointer_))
    GTEST_SKIP() << "no openbox";
  view_->ShowPage(window::kPageMain, true);
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  ExpectScreenShowsThePage("main_under_a_window_manager");
  const Window xid = x11_->XWindowOf(wnd_->hwnd());
  wnd_->BringToFront();
  ASSERT_TRUE(PumpUntil([&] { return KeyboardFocus() == xid; }));

  // The close box hides it; a double-click on the icon brings it back.
  ClickAt(270, 22);
  ASSERT_TRUE(PumpUntil([&] { return !platform::IsWindowVisible(wnd_->hwnd()); }));
  XSetInputFocus(pointer_, PointerRoot, RevertToPointerRoot, CurrentTime);
  XFlush(pointer_);
  ASSERT_TRUE(platform::ClickNotifyIconAt(WM_LBUTTONDBLCLK, 0, 0));
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  ASSERT_TRUE(PumpUntil([&] { return KeyboardFocus() == xid; }));
  ExpectScreenShowsThePage("main_back_under_a_window_manager");

  // The window manager's close only hides it too.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = xid;
  close.xclient.message_type = XInternAtom(pointer_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(pointer_, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(pointer_, xid, False, NoEventMask, &close);
  XFlush(pointer_);
  ASSERT_TRUE(PumpUntil([&] { return !platform::IsWindowVisible(wnd_->hwnd()); }));
  EXPECT_TRUE(platform::GetNotifyIconState().present);
  ASSERT_TRUE(platform::ClickNotifyIconAt(WM_LBUTTONDBLCLK, 0, 0));
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  ExpectScreenShowsThePage("main_after_the_window_managers_close");
}

// A message nobody has read yet keeps the login window away: the box is on
// the screen, and only once the person has closed it does the login window
// open again.
TEST_F(WindowClickThrough, AMessageBoxWaitsForThePersonBeforeTheLoginWindowOpens) {
  const test::ScratchDir scratch("vesk_click_box");
  const std::string root = scratch.path();
  ASSERT_FALSE(root.empty());
  setenv("VLG_LOG", (root + "/vlg.log").c_str(), 1);
  setenv("VLG_STEPS", "close", 1);
  auto login_windows = [&] { return LoginWindowStarts(root + "/vlg.log"); };
  SetPendingMessage(u"Login Failed");
  // The person, meanwhile: reads the box on the screen, then clicks its button.
  bool seen_before_answer = false;
  int opened_before_answer = -1;
  std::thread person([&] {
    platform::RECT r{};
    seen_before_answer = test::WaitUntil([&] {
      HWND box = platform::FindWindow(window::kMessageBoxClass, nullptr);
      auto shot = box ? x11_->Screenshot(box) : std::nullopt;
      return shot && (shot->Pixel(4, 4) & 0xFFFFFF) == 0x282F3Bu &&
             platform::GetWindowRect(box, &r);
    });
    std::this_thread::sleep_for(300ms);
    opened_before_answer = login_windows();
    const window::MessageBoxLayout layout = window::LayoutMessageBox(nullptr, u"Login Failed", 96);
    const int x = r.left + (layout.button.left + layout.button.right) / 2;
    const int y = r.top + (layout.button.top + layout.button.bottom) / 2;
    XTestFakeMotionEvent(pointer_, 0, x, y, 0);
    XTestFakeButtonEvent(pointer_, 1, True, 0);
    XTestFakeButtonEvent(pointer_, 1, False, 0);
    XFlush(pointer_);
  });
  rtc::PostThreadMessage(rtc::GetCurrentThreadId(), WM_NULL, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return login_windows() == 1; }));
  person.join();
  EXPECT_TRUE(seen_before_answer);
  EXPECT_EQ(opened_before_answer, 0);
  EXPECT_EQ(platform::FindWindow(window::kMessageBoxClass, nullptr), nullptr);
  StopLoginWindowServer();
  unsetenv("VLG_LOG");
  unsetenv("VLG_STEPS");
}

// What a person meets on a desktop, end to end: signed in through the login
// window at the gateway's stand-in, with the panel's item watcher and the
// notification server on the session bus. The icon is on the panel and its
// menu opens where the panel asks; a dropped connection hides the window,
// tells "Connection lost." and signs in again with the stored session; a
// log-out does the same and the next sign-in shows the dialogs again; a
// click on a notice opens the window; closing takes the icon away.
TEST_F(WindowClickThrough, ADropOrALogOutLeadsBackToASignedInWindow) {
  desktop_bus::FakeDesktopBus desktop;
  if (system("command -v dbus-daemon >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no dbus-daemon";
  ASSERT_TRUE(desktop.Start());
  setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address().c_str(), 1);
  ASSERT_TRUE(window::UseDesktopTrayWhenThere());
  // Declared before window_first, whose end stops the login window that
  // writes into it: removed after that.
  const test::ScratchDir scratch("vesk_click_login");
  const std::string root = scratch.path();
  ASSERT_FALSE(root.empty());
  setenv("VLG_LOG", (root + "/vlg.log").c_str(), 1);
  setenv("VLG_STEPS",
         "keepalive;result token-abc$^$$^$$^$Player$^$sid-7$^$ssec-7$^$AVAILABLE_TRUE$^$ISCAFEIP_"
         "FALSE$^$SESSION_REFRESH_FALSE$^$AUTO_TRUE$^$hp_email$^$$^$pl***@example.com",
         1);
  MutableSettingsForStartup().notices_enabled = true;

  gateway::FakeGateway gateway;
  ASSERT_GT(gateway.Start(), 0);
  auto client = std::make_unique<PeerConnectionClient>(wnd_.get());
  client->set_server("127.0.0.1", gateway.port());
  client->set_gateway_public_key(gateway.GatewayKeyText());
  LoginState& login = GetLoginState();
  client->set_login_source({&login.login_token, &login.auto_login_result, &login.cafe_ip});
  wnd_->set_game_link_client(client.get());
  wnd_->set_ui_thread_id(rtc::GetCurrentThreadId());
  struct WindowFirst {
    MainWnd* wnd;
    ~WindowFirst() {
      if (wnd->hwnd())
        platform::DestroyWindow(wnd->hwnd());
      wnd->set_game_link_client(nullptr);
      StopLoginWindowServer();
      window::StopUsingDesktopTray();
    }
  } window_first{wnd_.get()};
  const window::ViewState& s = view_->state();
  auto signed_in = [&] {
    return client->state() == GameLinkClient::STATE_CONNECTED && s.page == window::kPageMain &&
           platform::IsWindowVisible(wnd_->hwnd());
  };
  auto notices_titled = [&](const std::string& title) {
    int n = 0;
    for (const desktop_bus::Notice& notice : desktop.Notices())
      n += notice.summary == title;
    return n;
  };

  // The icon is on the panel, signed out, with its picture and title.
  ASSERT_TRUE(desktop.WaitForItems(1, 10000));
  const std::string item = desktop.Items()[0];
  const platform::GVariantPtr pixmaps = desktop.ItemProperty(item, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  EXPECT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0, height = 0;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, nullptr);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  const platform::GVariantPtr title = desktop.ItemProperty(item, "Title");
  ASSERT_TRUE(title);
  EXPECT_STREQ(g_variant_get_string(title.get(), nullptr), "Vesk");
  const platform::GVariantPtr status = desktop.ItemProperty(item, "Status");
  ASSERT_TRUE(status);
  EXPECT_STREQ(g_variant_get_string(status.get(), nullptr), "Active");
  // Its menu opens where the panel says: signed out, the signed-out menu.
  ASSERT_TRUE(desktop.CallItem(item, "ContextMenu", 700, 500));
  ASSERT_TRUE(PumpUntil([&] { return x11_->open_menu_levels() == 1; }));
  EXPECT_TRUE(platform::FindMenuItem(platform::ShownMenu(), 26));  // "Login"
  const auto login_item = x11_->MenuItemScreenRect(21);
  ASSERT_TRUE(login_item);
  EXPECT_NEAR(login_item->left, 700, 4);  // the menu's corner at the point (its border in)
  EXPECT_NEAR(login_item->top, 500, 4);
  ExpectScreenShowsTheMenu(0, "tray_menu_at_the_panel");
  XTestFakeKeyEvent(pointer_, XKeysymToKeycode(pointer_, XK_Escape), True, 0);
  XTestFakeKeyEvent(pointer_, XKeysymToKeycode(pointer_, XK_Escape), False, 0);
  XFlush(pointer_);
  ASSERT_TRUE(PumpUntil([&] { return x11_->open_menu_levels() == 0; }));

  // A click on the icon opens the login window; its result signs in and
  // the window shows the main page, asking once whether to stay signed in.
  ASSERT_TRUE(desktop.CallItem(item, "Activate", 700, 500));
  ASSERT_TRUE(PumpUntil(signed_in, 20s));
  EXPECT_EQ(s.overlay, 301);
  ExpectScreenShowsThePage("signed_in_asked");
  ClickAt(210, 249);  // "Do not keep"
  ASSERT_TRUE(PumpUntil([&] { return s.overlay == window::kOverlayNone; }));
  EXPECT_FALSE(GetLoginState().stay_signed_in);
  EXPECT_EQ(platform::GetNotifyIconState().icon, 157);
  wnd_->GetAccounts()[gateway.user_id].enabled = true;
  AccountInfo other;
  other.type = 2;
  other.name = u"Other";
  other.maskedEmail = "ot***@example.com";
  other.display_name = "Other ot***@example.com";
  wnd_->GetAccounts()["account-9"] = other;
  wnd_->RebuildAccountDisplayList();

  // The gateway goes away mid-session (a reset): the window is hidden, the
  // notice says so, the session is stored, and the login window signs in
  // again with it; the accounts stay.
  gateway.ResetConnection();
  ASSERT_TRUE(PumpUntil([&] { return !platform::IsWindowVisible(wnd_->hwnd()); }));
  ASSERT_TRUE(desktop.WaitForNotices(1, 10000));
  EXPECT_EQ(notices_titled(platform::Utf16ToUtf8(GetLocalizedText(2))), 1);
  EXPECT_EQ(desktop.Notices()[0].app_name, "Vesk");
  EXPECT_EQ(desktop.Notices()[0].body, " ");
  EXPECT_EQ(desktop.Notices()[0].actions, (std::vector<std::string>{"default", "Vesk"}));
  EXPECT_EQ(desktop.Notices()[0].image_width, 32);
  std::u16string sid;
  EXPECT_TRUE(ReadRegistryString(kAgentRegistryKey, u"veskSystemValSID", &sid));
  EXPECT_EQ(sid, u"sid-7");
  ASSERT_TRUE(PumpUntil(signed_in, 30s));
  EXPECT_GE(gateway.connections(), 2);
  EXPECT_EQ(wnd_->GetAccounts().count("account-9"), 1u);
  ExpectScreenShowsThePage("signed_in_after_a_drop");

  // Log out: the sign-out page again; the login window signs in anew, and
  // a new account's dialog shows (painted, so it can be read and answered).
  rtc::PostMessage(wnd_->hwnd(), WM_COMMAND, 27, 0);
  ASSERT_TRUE(PumpUntil([&] { return !platform::IsWindowVisible(wnd_->hwnd()); }, 20s));
  ASSERT_TRUE(PumpUntil(signed_in, 30s));
  EXPECT_TRUE(s.dialogs_enabled);
  EXPECT_EQ(notices_titled(platform::Utf16ToUtf8(GetLocalizedText(2))), 2);
  // A new login: the question is put again, and answered.
  ASSERT_EQ(s.overlay, 301);
  ClickAt(210, 249);
  ASSERT_TRUE(PumpUntil([&] { return s.overlay == window::kOverlayNone; }));
  wnd_->GetAccounts()["account-9"] = other;
  wnd_->SendSelectedAccountInfo("account-9");
  ASSERT_EQ(s.sub_page, 102);
  ExpectScreenShowsThePage("new_account_after_a_log_out");
  auto shot = x11_->Screenshot(wnd_->hwnd());
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->Pixel(5, 380) & 0xFFFFFF, 0x08090Cu);  // dimmed under the dialog
  ClickAt(150, 249);                                     // its "Confirm"
  ASSERT_TRUE(PumpUntil([&] { return s.page == window::kPageAccounts && s.sub_page == 1; }));

  // Hidden with its close box, the window comes back from a notice's click.
  ClickAt(270, 22);
  ASSERT_TRUE(PumpUntil([&] { return !platform::IsWindowVisible(wnd_->hwnd()); }));
  desktop.InvokeAction(desktop.Notices().back().id, "default");
  ASSERT_TRUE(PumpUntil([&] { return platform::IsWindowVisible(wnd_->hwnd()); }));
  EXPECT_EQ(s.page, window::kPageMain);

  // "Close" ends the agent window and takes the icon off the panel.
  rtc::PostMessage(wnd_->hwnd(), WM_COMMAND, 28, 0);
  ASSERT_TRUE(PumpUntil([&] { return wnd_->hwnd() == nullptr; }));
  ASSERT_TRUE(PumpUntil([&] { return desktop.ItemProperty(item, "Title") == nullptr; }));
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("VLG_LOG");
  unsetenv("VLG_STEPS");
}

}  // namespace
}  // namespace vesk

// The agent window on a real X server (a private Xvfb): it is shown, then
// clicked through with the pointer as a person would (XTest from a second
// connection), and what the server shows is read back after each step.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/main_wnd/main_wnd.h"
#include "agent/window/agent_window.h"
#include "agent/window/x11_display.h"
#include "common/src/config_values.h"
#include "platform/shell/shell.h"
#include "platform/window_x11/x11_backend.h"
#include "rtc/base/thread.h"
#include "rtc/base/ui_loop.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A private X server for this test only, so its pointer is ours.
class PrivateXvfb {
 public:
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0)
      return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
      number.push_back(c);
    close(fds[0]);
    if (number.empty())
      return false;
    display_ = ":" + number;
    return true;
  }
  ~PrivateXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class WindowClickThrough : public testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v Xvfb >/dev/null 2>&1") != 0)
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
      rtc::PumpMessagesUntil(std::chrono::steady_clock::now() + 2s, [] { return true; }, [](rtc::Msg*) {});
    }
    wnd_.reset();
    if (pointer_)
      XCloseDisplay(pointer_);
    platform::SetWindowBackend(nullptr);
  }

  // Handles messages until `done` holds (at most `limit`).
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return rtc::PumpMessagesUntil(
        std::chrono::steady_clock::now() + limit, [&] { return !done(); },
        [&](rtc::Msg* m) {
          if (!wnd_->PreTranslateMessage(m)) {
            rtc::TranslateMessage(m);
            rtc::DispatchMessage(m);
          }
        }) || done();
  }
  void Settle(std::chrono::milliseconds t = 150ms) {
    PumpUntil([] { return false; }, t);
  }

  // Moves the pointer to a client point of the window and clicks there.
  void ClickAt(int x, int y) {
    platform::RECT r;
    ASSERT_TRUE(platform::GetWindowRect(wnd_->hwnd(), &r));
    XTestFakeMotionEvent(pointer_, 0, r.left + x, r.top + y, 0);
    XFlush(pointer_);
    Settle(60ms);
    XTestFakeButtonEvent(pointer_, 1, True, 0);
    XFlush(pointer_);
    Settle(60ms);
    XTestFakeButtonEvent(pointer_, 1, False, 0);
    XFlush(pointer_);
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

  PrivateXvfb xvfb_;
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

  // The menu button opens the window menu.
  ClickAt(195, 295);
  ASSERT_TRUE(PumpUntil([] { return platform::ShownMenu() != nullptr; }));
  auto report = platform::FindMenuItem(platform::ShownMenu(), 32);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text, u"오류 제보");
  EXPECT_FALSE(platform::PickMenuItem(34));  // the disabled status line
  // Notices off, from the settings submenu.
  const bool notices = Settings().notices_enabled;
  ASSERT_TRUE(platform::PickMenuItem(25));
  ASSERT_TRUE(PumpUntil([&] { return Settings().notices_enabled != notices; }));
  EXPECT_EQ(platform::ShownMenu(), nullptr);  // the menu went away with the pick
  MutableSettingsForStartup().notices_enabled = notices;

  // A right click on the tray icon opens the tray menu; its linked-account
  // item shows the account page.
  ASSERT_TRUE(platform::ClickNotifyIcon(WM_RBUTTONDOWN));
  ASSERT_TRUE(PumpUntil([] { return platform::ShownMenu() != nullptr; }));
  EXPECT_TRUE(platform::FindMenuItem(platform::ShownMenu(), 22));
  EXPECT_FALSE(platform::FindMenuItem(platform::ShownMenu(), 32));
  ASSERT_TRUE(platform::PickMenuItem(22));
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
    XTranslateCoordinates(pointer_, x11_->XWindowOf(wnd_->hwnd()), DefaultRootWindow(pointer_), 0, 0, &x, &y, &child);
    return x == want.left && y == want.top;
  }));
  // A press on the close box still closes; it does not drag.
  ClickAt(270, 22);
  ASSERT_TRUE(PumpUntil([&] { return !platform::IsWindowVisible(wnd_->hwnd()); }));
}

}  // namespace
}  // namespace vesk

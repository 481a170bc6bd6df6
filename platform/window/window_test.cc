#include "platform/window/window.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_support/wait.h"
#include "rtc/base/thread.h"
#include "rtc/base/ui_loop.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the test window procedure saw.
struct Seen {
  std::vector<uint32_t> messages;
  void* create_param = nullptr;
  void* nccreate_param = nullptr;
  std::vector<WPARAM> timer_ids;
  std::vector<uint32_t> thread_ids;
  LRESULT create_answer = 0;
  bool destroy_in_command = false;
  bool quit_on_ncdestroy = false;
};
Seen* seen = nullptr;

LRESULT TestProc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  seen->messages.push_back(message);
  seen->thread_ids.push_back(rtc::GetCurrentThreadId());
  switch (message) {
    case WM_NCCREATE:
      seen->nccreate_param = reinterpret_cast<CREATESTRUCT*>(l)->lpCreateParams;
      break;
    case WM_CREATE:
      seen->create_param = reinterpret_cast<CREATESTRUCT*>(l)->lpCreateParams;
      SetWindowLongPtr(
          hwnd, GWLP_USERDATA,
          reinterpret_cast<intptr_t>(reinterpret_cast<CREATESTRUCT*>(l)->lpCreateParams));
      return seen->create_answer;
    case WM_TIMER:
      seen->timer_ids.push_back(w);
      return 0;
    case WM_COMMAND:
      if (seen->destroy_in_command)
        DestroyWindow(hwnd);
      return 0;
    case WM_NCDESTROY:
      if (seen->quit_on_ncdestroy)
        rtc::PostQuitMessage(0);
      return 0;
  }
  return DefWindowProc(hwnd, message, w, l);
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rtc::Thread::WrapCurrent();
    if (GetClassInfoEx(nullptr, u"WebRTC_MainWnd", nullptr))
      return;  // repeated runs
    WNDCLASSEX wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &TestProc;
    wc.hIcon = 150;
    wc.hIconSm = 150;
    wc.hCursor = IDC_ARROW;
    wc.hbrBackground = COLOR_WINDOW + 1;
    wc.lpszClassName = u"WebRTC_MainWnd";
    ASSERT_NE(RegisterClassEx(&wc), 0);
  }
  void SetUp() override {
    seen = &seen_;
    SetFakeMonitors({Monitor({0, 0, 1920, 1080}, true)});
    rtc::Msg msg;
    while (rtc::PeekMessage(&msg)) {
    }
  }
  void TearDown() override {
    for (HWND h : created_) {
      if (IsWindow(h))
        DestroyWindow(h);
    }
    seen = nullptr;
  }
  static MonitorInfo Monitor(RECT r, bool primary) {
    MonitorInfo m;
    m.rcMonitor = r;
    m.rcWork = r;
    m.dwFlags = primary ? MONITORINFOF_PRIMARY : 0;
    return m;
  }
  // The agent's window, as start-up makes it.
  HWND CreateMainWindow(void* param) {
    POINT at = CenterOnPrimaryMonitor(300, 410);
    HWND h = CreateWindowEx(0, u"WebRTC_MainWnd", u"Vesk", WS_POPUP | WS_CLIPCHILDREN, at.x, at.y,
                            300, 410, nullptr, nullptr, nullptr, param);
    if (h)
      created_.push_back(h);
    return h;
  }
  // Handles messages until `done` or the bound on a hang.
  template <class F>
  bool PumpUntil(F done) {
    return rtc::PumpMessagesUntil(
        Clock::now() + test::kHangBound, [&] { return !done(); },
        [](rtc::Msg* msg) {
          rtc::TranslateMessage(msg);
          rtc::DispatchMessage(msg);
        });
  }

  Seen seen_;
  std::vector<HWND> created_;
};

TEST_F(WindowTest, MainWindowIsCentredHiddenPopupWithCreationParameter) {
  int owner = 0;
  HWND hwnd = CreateMainWindow(&owner);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(seen_.nccreate_param, &owner);
  EXPECT_EQ(seen_.create_param, &owner);
  ASSERT_GE(seen_.messages.size(), 2u);
  EXPECT_EQ(seen_.messages[0], WM_NCCREATE);
  EXPECT_EQ(seen_.messages[1], WM_CREATE);
  EXPECT_EQ(GetWindowLongPtr(hwnd, GWLP_USERDATA), reinterpret_cast<intptr_t>(&owner));
  EXPECT_EQ(static_cast<uint32_t>(GetWindowLongPtr(hwnd, GWL_STYLE)), WS_POPUP | WS_CLIPCHILDREN);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  RECT r;
  ASSERT_TRUE(GetWindowRect(hwnd, &r));
  EXPECT_EQ(r, (RECT{810, 335, 1110, 745}));
  ASSERT_TRUE(GetClientRect(hwnd, &r));
  EXPECT_EQ(r, (RECT{0, 0, 300, 410}));
  EXPECT_EQ(GetWindowText(hwnd), u"Vesk");
  // Found by title alone (any class) and by class in another letter case.
  EXPECT_EQ(FindWindow(nullptr, u"Vesk"), hwnd);
  EXPECT_EQ(FindWindow(u"webrtc_mainwnd", nullptr), hwnd);
  EXPECT_EQ(FindWindow(nullptr, u"vesk"), nullptr);
  // The class exists once per process.
  WNDCLASSEX again;
  again.lpfnWndProc = &TestProc;
  again.lpszClassName = u"WEBRTC_MAINWND";
  EXPECT_EQ(RegisterClassEx(&again), 0);
  WNDCLASSEX info;
  ASSERT_TRUE(GetClassInfoEx(nullptr, u"WebRTC_MainWnd", &info));
  EXPECT_EQ(info.style, CS_HREDRAW | CS_VREDRAW);
  EXPECT_EQ(info.hIcon, 150);
}

TEST_F(WindowTest, CentringOnThePrimaryMonitor) {
  struct Case {
    std::vector<MonitorInfo> monitors;
    POINT expected;
  } cases[] = {
      {{Monitor({0, 0, 1920, 1080}, true)}, {810, 335}},
      {{Monitor({0, 0, 1366, 768}, true)}, {533, 179}},
      // The primary monitor need not be the first one or at the origin.
      {{Monitor({0, 0, 2560, 1440}, false), Monitor({-1280, -100, 0, 924}, true)},
       {-1280 + 490, -100 + 307}},
      // Smaller than the window: the division truncates toward zero.
      {{Monitor({0, 0, 801, 299}, true)}, {250, -55}},
      // No monitor marked primary: the first one.
      {{Monitor({100, 50, 1124, 818}, false)}, {100 + 362, 50 + 179}},
  };
  for (const Case& c : cases) {
    SetFakeMonitors(c.monitors);
    EXPECT_EQ(CenterOnPrimaryMonitor(300, 410), c.expected);
  }
  SetFakeMonitors({Monitor({0, 0, 1920, 1080}, false), Monitor({1920, 0, 3200, 1024}, true)});
  std::vector<RECT> seen_rects;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, void*, RECT* r, LPARAM data) {
        MonitorInfo info;
        EXPECT_TRUE(GetMonitorInfo(m, &info));
        EXPECT_EQ(info.rcMonitor, *r);
        reinterpret_cast<std::vector<RECT>*>(data)->push_back(*r);
        return true;
      },
      reinterpret_cast<LPARAM>(&seen_rects));
  EXPECT_EQ(seen_rects.size(), 2u);
  EXPECT_EQ(PrimaryMonitorRect(), (RECT{1920, 0, 3200, 1024}));
  HWND hwnd = CreateMainWindow(nullptr);
  RECT r;
  ASSERT_TRUE(GetWindowRect(hwnd, &r));
  EXPECT_EQ(r.left, 1920 + 490);
  EXPECT_EQ(r.top, 307);
}

TEST_F(WindowTest, RefusedCreationLeavesNoWindow) {
  seen_.create_answer = -1;
  EXPECT_EQ(CreateMainWindow(nullptr), nullptr);
  EXPECT_EQ(FindWindow(nullptr, u"Vesk"), nullptr);
  EXPECT_EQ(seen_.messages.back(), WM_NCDESTROY);
  EXPECT_EQ(CreateWindowEx(0, u"NoSuchClass", u"x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
}

TEST_F(WindowTest, TimersReachTheWindowProcedureUntilKilledOrDestroyed) {
  HWND hwnd = CreateMainWindow(nullptr);
  ASSERT_EQ(rtc::SetTimer(hwnd, 1, 10), 1u);
  ASSERT_EQ(rtc::SetTimer(hwnd, 2, 20), 2u);
  ASSERT_TRUE(PumpUntil([&] {
    return std::count(seen_.timer_ids.begin(), seen_.timer_ids.end(), 1) >= 2 &&
           std::count(seen_.timer_ids.begin(), seen_.timer_ids.end(), 2) >= 1;
  }));
  EXPECT_TRUE(rtc::KillTimer(hwnd, 1));
  seen_.timer_ids.clear();
  ASSERT_TRUE(PumpUntil([&] { return seen_.timer_ids.size() >= 2; }));
  EXPECT_EQ(std::count(seen_.timer_ids.begin(), seen_.timer_ids.end(), 1), 0);
  // Destroying the window kills its remaining timer.
  DestroyWindow(hwnd);
  EXPECT_FALSE(rtc::KillTimer(hwnd, 2));
  rtc::Msg msg;
  EXPECT_EQ(rtc::GetMessageUntil(&msg, Clock::now() + 50ms), rtc::GetResult::kTimeout);
}

TEST_F(WindowTest, PaintComesAfterPostedMessagesAndOnlyWhenVisible) {
  HWND hwnd = CreateMainWindow(nullptr);
  InvalidateRect(hwnd, nullptr, false);
  rtc::Msg msg;
  EXPECT_FALSE(rtc::PeekMessage(&msg));  // hidden: no WM_PAINT
  EXPECT_FALSE(InvalidateRect(nullptr, nullptr, false));
  ShowWindow(hwnd, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(hwnd));
  rtc::PostMessage(hwnd, WM_USER + 2, 0, 0);
  InvalidateRect(hwnd, nullptr, false);
  ASSERT_TRUE(rtc::PeekMessage(&msg));
  EXPECT_EQ(msg.message, WM_USER + 2);
  ASSERT_TRUE(rtc::PeekMessage(&msg));
  EXPECT_EQ(msg.message, WM_PAINT);  // one, however often it was invalidated
  EXPECT_EQ(msg.hwnd, hwnd);
  rtc::DispatchMessage(&msg);  // DefWindowProc validates
  EXPECT_FALSE(GetUpdateRect(hwnd, nullptr, false));
  EXPECT_FALSE(rtc::PeekMessage(&msg));
  // UpdateWindow paints at once and leaves nothing queued.
  RECT part{10, 10, 20, 20};
  InvalidateRect(hwnd, &part, false);
  seen_.messages.clear();
  UpdateWindow(hwnd);
  EXPECT_EQ(std::count(seen_.messages.begin(), seen_.messages.end(), WM_PAINT), 1);
  EXPECT_FALSE(rtc::PeekMessage(&msg));
  EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(hwnd));
}

TEST_F(WindowTest, MessageFromSecondInstanceReachesTheWindowTitledVesk) {
  EXPECT_FALSE(PostToWindowTitled(u"Vesk", 802, 0, 0));
  HWND hwnd = CreateMainWindow(nullptr);
  // Delivered from another thread (the single-instance listener may run anywhere).
  std::thread([] { EXPECT_TRUE(PostToWindowTitled(u"Vesk", 802, 0, 0)); }).join();
  ASSERT_TRUE(PumpUntil(
      [&] { return std::count(seen_.messages.begin(), seen_.messages.end(), 802u) == 1; }));
  DestroyWindow(hwnd);
  EXPECT_FALSE(rtc::PostMessage(hwnd, 802, 0, 0));  // handles are never reused
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(WindowTest, DestroyInsideHandlerEndsTheMainLoop) {
  HWND hwnd = CreateMainWindow(nullptr);
  seen_.destroy_in_command = true;
  seen_.quit_on_ncdestroy = true;
  rtc::PostMessage(hwnd, WM_COMMAND, 37, 0);
  rtc::Msg msg;
  int loops = 0;
  while (rtc::GetMessage(&msg)) {
    rtc::TranslateMessage(&msg);
    rtc::DispatchMessage(&msg);
    ASSERT_LT(++loops, 100);
  }
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(std::count(seen_.messages.begin(), seen_.messages.end(), WM_NCDESTROY), 1);
  EXPECT_EQ(std::count(seen_.messages.begin(), seen_.messages.end(), WM_DESTROY), 1);
}

TEST_F(WindowTest, SendMessageFromAnotherThreadRunsOnTheOwnerThread) {
  HWND hwnd = CreateMainWindow(nullptr);
  const uint32_t ui_thread = rtc::GetCurrentThreadId();
  std::atomic<bool> sent{false};
  std::thread other([&] {
    rtc::SendMessage(hwnd, WM_USER + 5, 0, 0);
    sent = true;
    rtc::PostThreadMessage(ui_thread, WM_APP, 0, 0);  // wakes the pump to see `sent`
  });
  ASSERT_TRUE(PumpUntil([&] { return sent.load(); }));
  other.join();
  auto at = std::find(seen_.messages.begin(), seen_.messages.end(), WM_USER + 5);
  ASSERT_NE(at, seen_.messages.end());
  EXPECT_EQ(seen_.thread_ids[at - seen_.messages.begin()], ui_thread);
  // Same thread: a direct call.
  rtc::SendMessage(hwnd, WM_USER + 6, 0, 0);
  EXPECT_EQ(seen_.messages.back(), WM_USER + 6);
  // A change made from another thread: its WM_SHOWWINDOW runs on the owner thread.
  sent = false;
  std::thread shower([&] {
    ShowWindow(hwnd, SW_SHOW);
    sent = true;
    rtc::PostThreadMessage(ui_thread, WM_APP, 0, 0);
  });
  ASSERT_TRUE(PumpUntil([&] { return sent.load(); }));
  shower.join();
  at = std::find(seen_.messages.begin(), seen_.messages.end(), WM_SHOWWINDOW);
  ASSERT_NE(at, seen_.messages.end());
  EXPECT_EQ(seen_.thread_ids[at - seen_.messages.begin()], ui_thread);
}

TEST_F(WindowTest, MoveAndUserDataAndClose) {
  HWND hwnd = CreateMainWindow(nullptr);
  seen_.messages.clear();
  ASSERT_TRUE(MoveWindow(hwnd, 5, 6, 320, 400, false));
  RECT r;
  GetWindowRect(hwnd, &r);
  EXPECT_EQ(r, (RECT{5, 6, 325, 406}));
  EXPECT_NE(std::find(seen_.messages.begin(), seen_.messages.end(), WM_MOVE), seen_.messages.end());
  EXPECT_NE(std::find(seen_.messages.begin(), seen_.messages.end(), WM_SIZE), seen_.messages.end());
  POINT p{15, 26};
  ScreenToClient(hwnd, &p);
  EXPECT_EQ(p, (POINT{10, 20}));
  EXPECT_EQ(SetWindowLongPtr(hwnd, GWLP_USERDATA, 77), 0);
  EXPECT_EQ(SetWindowLongPtr(hwnd, GWLP_USERDATA, 78), 77);
  // DefWindowProc destroys on WM_CLOSE.
  rtc::SendMessage(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(GetWindowLongPtr(hwnd, GWLP_USERDATA), 0);
}

TEST(MulDivTest, RoundsLikeWin32) {
  struct Case {
    int32_t a, b, c, expected;
  } cases[] = {
      {50, 144, 96, 75},
      {258, 144, 96, 387},
      {1, 1, 2, 1},
      {-1, 1, 2, -1},
      {3, 1, 2, 2},
      {-3, 1, -2, 2},
      {5, 1, -2, -3},
      {7, 1, 3, 2},
      {10, 10, 0, -1},
      {INT32_MAX, 2, 1, -1},
      {INT32_MAX, 2, 2, INT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
  }
}

TEST_F(WindowTest, FocusForegroundCaptureAndTopmost) {
  HWND a = CreateMainWindow(nullptr);
  HWND b = CreateWindowEx(0, u"WebRTC_MainWnd", u"Other", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                          nullptr, nullptr);
  created_.push_back(b);
  SetFocus(a);
  seen_.messages.clear();
  EXPECT_EQ(SetFocus(b), a);
  EXPECT_EQ(GetFocus(), b);
  EXPECT_EQ(seen_.messages, (std::vector<uint32_t>{WM_KILLFOCUS, WM_SETFOCUS}));
  EXPECT_TRUE(SetForegroundWindow(a));
  EXPECT_EQ(GetForegroundWindow(), a);
  EXPECT_EQ(SetCapture(a), nullptr);
  EXPECT_EQ(GetCapture(), a);
  EXPECT_TRUE(ReleaseCapture());
  EXPECT_EQ(GetCapture(), nullptr);
  ASSERT_TRUE(SetWindowPos(a, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_TRUE(GetWindowLongPtr(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
  RECT r;
  GetWindowRect(a, &r);
  EXPECT_EQ(r, (RECT{810, 335, 1110, 745}));
  ASSERT_TRUE(SetWindowPos(a, HWND_NOTOPMOST, 1, 2, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW));
  EXPECT_FALSE(GetWindowLongPtr(a, GWL_EXSTYLE) & WS_EX_TOPMOST);
  GetWindowRect(a, &r);
  EXPECT_EQ(r, (RECT{1, 2, 301, 412}));
  EXPECT_TRUE(IsWindowVisible(a));
  // A destroyed window holds neither focus nor foreground.
  DestroyWindow(b);
  EXPECT_EQ(GetFocus(), nullptr);
  DestroyWindow(a);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
}

}  // namespace
}  // namespace vesk::platform

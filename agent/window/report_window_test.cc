// The error-report window on its own thread, headless: input is posted to
// its windows as the display would, and what it shows is read from the
// state it publishes.

#include "agent/window/report_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/test_support/wait.h"
#include "rtc/base/ui_loop.h"

namespace vesk::window {
namespace {

using namespace std::chrono_literals;

LPARAM At(int x, int y) {
  return static_cast<LPARAM>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) |
                             static_cast<uint16_t>(x));
}

class ReportWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::MonitorInfo primary;
    primary.rcMonitor = platform::RECT{0, 0, 1920, 1080};
    primary.rcWork = platform::RECT{0, 0, 1920, 1040};
    primary.dwFlags = platform::MONITORINFOF_PRIMARY;
    platform::SetFakeMonitors({primary});
  }
  void TearDown() override { thread_.Stop(); }

  ReportWindowHost Host(const std::vector<int>& results) {
    ReportWindowHost host;
    host.anchor_left = 100;
    host.anchor_top = 100;
    host.upload = [this, results](const std::u16string& description, const std::atomic<bool>&) {
      platform::MutexLock lock(&mutex_);
      descriptions_.push_back(description);
      return results.at(std::min(descriptions_.size(), results.size()) - 1);
    };
    host.on_sent = [this] { sent_ = true; };
    return host;
  }
  // Waits until the window's state satisfies `done` (or it has ended).
  ReportWindowSnapshot WaitFor(const std::function<bool(const ReportWindowSnapshot&)>& done) {
    ReportWindowSnapshot last;
    const bool there = test::WaitUntil([&] {
      auto s = thread_.Snapshot();
      if (!s || !s->form)
        return false;
      last = *s;
      return done(last);
    });
    if (!there)
      ADD_FAILURE() << "the report window did not get there";
    return last;
  }
  bool WaitForEnd() {
    return test::WaitUntil([&] { return !thread_.open(); });
  }
  void Click(HWND hwnd, int x, int y) {
    rtc::PostMessage(hwnd, WM_LBUTTONDOWN, 1, At(x, y));
    rtc::PostMessage(hwnd, WM_LBUTTONUP, 0, At(x, y));
  }
  void Type(HWND hwnd, std::u16string_view text) {
    for (char16_t c : text)
      rtc::PostMessage(hwnd, WM_CHAR, c, 0);
  }
  std::vector<std::u16string> Descriptions() {
    platform::MutexLock lock(&mutex_);
    return descriptions_;
  }

  ReportWindowThread thread_;
  platform::Mutex mutex_;
  std::vector<std::u16string> descriptions_ RTC_GUARDED_BY(mutex_);
  std::atomic<bool> sent_{false};
};

TEST_F(ReportWindowTest, ATextIsSentAgainAfterAFailureAndTheWindowEndsWithTheNotice) {
  ASSERT_TRUE(thread_.Start(Host({3, 0})));
  EXPECT_FALSE(thread_.Start(Host({0})));  // one window at a time
  auto s = WaitFor([](const auto& s) { return s.form_visible; });
  EXPECT_EQ(s.form_rect, (platform::RECT{185, 210, 185 + 448, 210 + 452}));
  EXPECT_FALSE(s.popup_visible);
  // Keys before the field has been clicked into change nothing.
  Type(s.form, u"x");
  Click(s.form, 60, 120);
  s = WaitFor([](const auto& s) { return s.user_text; });
  EXPECT_EQ(s.field_text, u"");
  // A pair arrives as two characters; Backspace takes the last character.
  Type(s.form, u"화면이 멈춰요!\U0001F600");
  rtc::PostMessage(s.form, WM_KEYDOWN, 0x08, 0);
  s = WaitFor([](const auto& s) { return s.field_text == u"화면이 멈춰요!"; });

  Click(s.form, 100, 400);
  s = WaitFor([](const auto& s) { return s.popup_visible; });
  EXPECT_FALSE(s.form_visible);
  EXPECT_EQ(s.state, 3 + 4);
  // The popup slides in from the work area's right edge to 420 pixels left of it.
  s = WaitFor([](const auto& s) { return s.popup_rect.left == 1920 - 420; });
  EXPECT_EQ(s.popup_rect.top, 1040 - 176);
  Click(s.popup, 100, 130);
  s = WaitFor([](const auto& s) { return s.form_visible; });
  EXPECT_FALSE(s.popup_visible);
  EXPECT_EQ(s.field_text, u"화면이 멈춰요!");

  Click(s.form, 100, 400);
  ASSERT_TRUE(WaitForEnd());
  EXPECT_TRUE(sent_);
  EXPECT_EQ(Descriptions(), (std::vector<std::u16string>{u"화면이 멈춰요!", u"화면이 멈춰요!"}));
  // A new window can open now.
  EXPECT_TRUE(thread_.Start(Host({0})));
}

TEST_F(ReportWindowTest, CancelTheCloseMarkAndTheWindowsCloseEndItWithoutAnUpload) {
  struct Case {
    const char* what;
    void (*act)(HWND form);
  } cases[] = {
      {"pressed on send, released on cancel",
       [](HWND form) {
         rtc::PostMessage(form, WM_LBUTTONDOWN, 1, At(100, 400));
         rtc::PostMessage(form, WM_MOUSEMOVE, 1, At(300, 400));
         rtc::PostMessage(form, WM_LBUTTONUP, 0, At(300, 400));
       }},
      {"the close mark",
       [](HWND form) {
         rtc::PostMessage(form, WM_LBUTTONDOWN, 1, At(408, 32));
         rtc::PostMessage(form, WM_LBUTTONUP, 0, At(408, 32));
       }},
      {"the window's close", [](HWND form) { rtc::PostMessage(form, WM_CLOSE, 0, 0); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(thread_.Start(Host({0}))) << c.what;
    const auto s = WaitFor([](const auto& s) { return s.form_visible; });
    c.act(s.form);
    ASSERT_TRUE(WaitForEnd()) << c.what;
    EXPECT_FALSE(platform::IsWindow(s.form)) << c.what;
    EXPECT_FALSE(platform::IsWindow(s.popup)) << c.what;
  }
  EXPECT_TRUE(Descriptions().empty());
  EXPECT_FALSE(sent_);
}

TEST_F(ReportWindowTest, AFieldNeverClickedIntoSendsNoDescription) {
  ASSERT_TRUE(thread_.Start(Host({0})));
  const auto s = WaitFor([](const auto& s) { return s.form_visible; });
  Click(s.form, 100, 400);
  ASSERT_TRUE(WaitForEnd());
  EXPECT_EQ(Descriptions(), (std::vector<std::u16string>{u""}));
}

TEST_F(ReportWindowTest, StopEndsTheWindowAndCutsItsUploadShort) {
  ReportWindowHost host = Host({0});
  std::atomic<bool> uploading{false};
  host.upload = [&](const std::u16string&, const std::atomic<bool>& cancel) {
    uploading = true;
    test::WaitUntil([&] { return cancel.load(); });
    return 7;
  };
  ASSERT_TRUE(thread_.Start(std::move(host)));
  const auto s = WaitFor([](const auto& s) { return s.form_visible; });
  Click(s.form, 100, 400);
  ASSERT_TRUE(test::WaitUntil([&] { return uploading.load(); }));
  const auto start = std::chrono::steady_clock::now();
  thread_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the upload waits a minute
  EXPECT_FALSE(thread_.open());
  EXPECT_FALSE(platform::IsWindow(s.form));
  EXPECT_FALSE(sent_);
}

// The top band (1-63 device pixels down, up to 391 across, so not the close
// mark) answers HTCAPTION, which drags the form; the rest is client area.
TEST_F(ReportWindowTest, TheTopBandIsTheFormsCaption) {
  ASSERT_TRUE(thread_.Start(Host({0})));
  const auto s = WaitFor([](const auto& s) { return s.form_visible; });
  struct Case {
    int x, y;
    LRESULT want;
  } cases[] = {{1, 1, platform::HTCAPTION},    {391, 63, platform::HTCAPTION},
               {200, 30, platform::HTCAPTION}, {0, 30, platform::HTCLIENT},
               {392, 30, platform::HTCLIENT},  {408, 32, platform::HTCLIENT},
               {200, 64, platform::HTCLIENT},  {100, 400, platform::HTCLIENT}};
  for (const Case& c : cases) {
    const LRESULT hit = platform::SendWindowMessage(
        s.form, WM_NCHITTEST, 0, At(s.form_rect.left + c.x, s.form_rect.top + c.y));
    EXPECT_EQ(hit, c.want) << c.x << "," << c.y;
  }
  EXPECT_EQ(platform::SendWindowMessage(s.popup, WM_NCHITTEST, 0,
                                        At(s.popup_rect.left + 5, s.popup_rect.top + 5)),
            platform::HTCLIENT);
}

}  // namespace
}  // namespace vesk::window

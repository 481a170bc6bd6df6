#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop/fake_window_system.h"
#include "platform/desktop/window_system.h"
#include "platform/test_support/private_xvfb.h"
#include "platform/test_support/process_window.h"
#include "platform/test_support/wait.h"
#include "platform/x11/open_display.h"

namespace vesk::platform::desktop {
namespace {

TEST(DesktopTest, ScanCodesOfAUsKeyboard) {
  struct Case {
    uint16_t vk, scan;
  } cases[] = {{0x0D, 0x1C}, {0x08, 0x0E}, {0x25, 0x4B}, {0x70, 0x3B}, {0x7C, 0x64}, {0x87, 0x76},
               {0x30, 0x0B}, {0x31, 0x02}, {0x41, 0x1E}, {0xBD, 0x0C}, {0x15, 0x00}, {0x00, 0x00}};
  for (const Case& c : cases)
    EXPECT_EQ(MapVkToScan(c.vk), c.scan) << c.vk;
}

TEST(DesktopTest, NearestMonitorByOverlapThenDistance) {
  std::vector<Monitor> monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true},
                                   {{1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, false}};
  EXPECT_EQ(NearestMonitor(monitors, {1800, 10, 2400, 500}).bounds.left, 1920);  // mostly right
  EXPECT_EQ(NearestMonitor(monitors, {100, 10, 600, 500}).bounds.left, 0);
  EXPECT_EQ(NearestMonitor(monitors, {4000, 0, 4100, 100}).bounds.left, 1920);  // off screen
  EXPECT_EQ(NearestMonitor(monitors, {-500, -500, -100, -100}).bounds.left, 0);
}

// A window of this process, as a game makes it, on an X server of the test's
// own when Xvfb is there: the keys it sends go to the focused window, which
// no test running beside it may take away.
class X11DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::PrivateXvfb::Available() && xvfb_.Start())
      setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }
  static void TearDownTestSuite() { xvfb_.Stop(); }

  void SetUp() override {
    if (!getenv("DISPLAY"))
      GTEST_SKIP() << "no X display";
    display_ = platform::OpenXDisplay().release();
    ASSERT_NE(display_, nullptr);
    system_ = CreateX11WindowSystem();
    ASSERT_TRUE(system_);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 40, 50, 320, 200, 0, 0, 0);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    WaitFor(MapNotify);
  }
  void TearDown() override {
    system_.reset();
    if (display_) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }
  bool WaitFor(int type, XEvent* out = nullptr) {
    return test::WaitUntil([&] {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == type) {
          if (out)
            *out = event;
          return true;
        }
      }
      return false;
    });
  }
  // The keysyms of the key presses that reach the window (with the keyboard
  // mapping in force when each press was made).
  std::vector<KeySym> PressedKeysyms(size_t count) {
    std::vector<KeySym> keysyms;
    XEvent event;
    while (keysyms.size() < count && WaitFor(KeyPress, &event))
      keysyms.push_back(XLookupKeysym(&event.xkey, 0));
    return keysyms;
  }

  static inline test::PrivateXvfb xvfb_;
  Display* display_ = nullptr;
  Window window_ = 0;
  std::unique_ptr<WindowSystem> system_;
};

TEST_F(X11DesktopTest, FindsChecksAndRestoresTheWindowOfAProcess) {
  EXPECT_EQ(system_->FindProcessWindow(getpid()), window_);
  EXPECT_EQ(system_->OwnerPid(window_), static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(system_->IsWindow(window_));
  EXPECT_TRUE(system_->IsVisible(window_));
  EXPECT_FALSE(system_->IsWindow(0x7FFFFFF));
  Rect client;
  ASSERT_TRUE(system_->GetClientRectOnScreen(window_, &client));
  EXPECT_EQ(client.width(), 320);
  EXPECT_EQ(client.height(), 200);

  ASSERT_TRUE(system_->MoveWindow(window_, 10, 20, 300, 180));
  ASSERT_TRUE(system_->GetClientRectOnScreen(window_, &client));
  EXPECT_EQ(client, (Rect{10, 20, 310, 200}));

  // Minimised as a window manager marks it: unmapped, WM_STATE Iconic.
  Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  unsigned long iconic[2] = {IconicState, 0};
  XChangeProperty(display_, window_, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(iconic), 2);
  XUnmapWindow(display_, window_);
  XSync(display_, False);
  EXPECT_TRUE(system_->IsIconic(window_));
  EXPECT_FALSE(system_->IsVisible(window_));
  EXPECT_EQ(system_->FindProcessWindow(getpid()), 0u);
  EXPECT_FALSE(system_->ShowWindow(window_, ShowCmd::kShowNormal));  // was hidden
  EXPECT_FALSE(system_->IsIconic(window_));
  EXPECT_TRUE(WaitFor(MapNotify));
  EXPECT_TRUE(system_->IsVisible(window_));
}

TEST_F(X11DesktopTest, TypedTextReachesTheFocusedWindowAsItsKeysyms) {
  system_->SetForeground(window_);
  XSync(display_, False);
  EXPECT_EQ(system_->Foreground(), window_);
  auto unit = [](uint16_t u, bool up) {
    return KeyInput{0, u, KeyInput::kUnicode | (up ? KeyInput::kKeyUp : 0u)};
  };
  // 'A', '#', U+00E9, U+1F600 (a surrogate pair), then Enter as a virtual key.
  std::vector<KeyInput> inputs = {
      unit('A', false),   unit('A', true),    unit('#', false),    unit('#', true),
      unit(0xE9, false),  unit(0xE9, true),   unit(0xD83D, false), unit(0xDE00, false),
      unit(0xD83D, true), unit(0xDE00, true), {0x0D, 0x1C, 0},     {0x0D, 0x1C, KeyInput::kKeyUp}};
  for (size_t i = 0; i < inputs.size(); i += 2) {
    const size_t n = inputs[i].scan == 0xD83D ? 4 : 2;
    system_->SendInput(std::span<const KeyInput>(inputs.data() + i, n));
    if (n == 4)
      i += 2;
  }
  EXPECT_EQ(PressedKeysyms(5),
            (std::vector<KeySym>{XK_A, XK_numbersign, XK_eacute, 0x01000000 + 0x1F600, XK_Return}));
}

// Moves take the outer size, as Windows does; a window manager's frame is not
// added to the client area.
TEST_F(X11DesktopTest, AMoveKeepsTheClientSizeInsideAFrame) {
  const unsigned long extents[4] = {5, 5, 30, 5};  // left, right, top, bottom
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_FRAME_EXTENTS", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(extents),
                  4);
  XSync(display_, False);
  Rect outer;
  ASSERT_TRUE(system_->GetWindowRect(window_, &outer));
  ASSERT_TRUE(system_->MoveWindow(window_, 10, 20, outer.width(), outer.height()));
  Rect client;
  ASSERT_TRUE(system_->GetClientRectOnScreen(window_, &client));
  EXPECT_EQ(client.width(), 320);
  EXPECT_EQ(client.height(), 200);
  EXPECT_FALSE(system_->MoveWindow(window_, 10, 20, 10, 30));  // nothing left inside the frame
}

// Tests on an X server each of their own: they take the focus, grab the
// keyboard and change the monitors.
class PrivateDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PrivateXvfb::Available() || !xvfb_.Start("1920x1080x24"))
      GTEST_SKIP() << "no Xvfb of our own";
    if (const char* display = getenv("DISPLAY"))
      saved_display_ = display;
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    display_ = platform::OpenXDisplay().release();
    ASSERT_NE(display_, nullptr);
    system_ = CreateX11WindowSystem();
    ASSERT_TRUE(system_);
  }
  void TearDown() override {
    system_.reset();
    if (display_)
      XCloseDisplay(display_);
    if (saved_display_.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", saved_display_.c_str(), 1);
  }

  test::PrivateXvfb xvfb_;
  std::string saved_display_;
  Display* display_ = nullptr;
  std::unique_ptr<WindowSystem> system_;
};

// Two RandR monitors: both are seen, with the primary one marked.
TEST_F(PrivateDisplayTest, MonitorsAreRandRs) {
  ASSERT_EQ(system_->Monitors().size(), 1u);  // the screen, before any monitor is set
  const Window root = DefaultRootWindow(display_);
  // The left monitor takes the screen's output (replacing the monitor made
  // from it), the right one is a monitor of its own.
  XRRScreenResources* resources = XRRGetScreenResources(display_, root);
  ASSERT_TRUE(resources && resources->noutput > 0);
  const RROutput output = resources->outputs[0];
  XRRFreeScreenResources(resources);
  auto set = [&](const char* name, int x, int width, bool primary) {
    const bool with_output = x == 0;
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, with_output ? 1 : 0);
    if (with_output)
      monitor->outputs[0] = output;
    monitor->name = XInternAtom(display_, name, False);
    monitor->primary = primary;
    monitor->x = x;
    monitor->y = 0;
    monitor->width = width;
    monitor->height = 1080;
    monitor->mwidth = width / 4;
    monitor->mheight = 270;
    XRRSetMonitor(display_, root, monitor);
    XRRFreeMonitors(monitor);
  };
  set("LEFT", 0, 1000, false);
  set("RIGHT", 1000, 920, true);
  XSync(display_, False);
  std::vector<Monitor> monitors = system_->Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  std::sort(monitors.begin(), monitors.end(),
            [](const Monitor& a, const Monitor& b) { return a.bounds.left < b.bounds.left; });
  EXPECT_EQ(monitors[0].bounds, (Rect{0, 0, 1000, 1080}));
  EXPECT_EQ(monitors[1].bounds, (Rect{1000, 0, 1920, 1080}));
  EXPECT_FALSE(monitors[0].primary);
  EXPECT_TRUE(monitors[1].primary);
  // A work area of the desktop is cut to each monitor.
  const unsigned long area[4] = {0, 0, 1920, 1040};
  XChangeProperty(display_, root, XInternAtom(display_, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(area), 4);
  XSync(display_, False);
  for (const Monitor& m : system_->Monitors())
    EXPECT_EQ(m.work, (Rect{m.bounds.left, 0, m.bounds.right, 1040}));
  EXPECT_EQ(NearestMonitor(system_->Monitors(), {1500, 100, 1700, 300}).bounds.left, 1000);
}

// Keys go where the X input focus is, whatever the window manager's hint
// says, and to nobody but a client that grabs the keyboard.
TEST_F(PrivateDisplayTest, TheKeyboardTargetIsTheFocusOrAGrab) {
  const Window game = test::MapProcessWindow(display_, static_cast<unsigned long>(getpid()));
  Display* other = platform::OpenXDisplay().release();
  ASSERT_NE(other, nullptr);
  const Window prompt = test::MapProcessWindow(other, 99);
  XSetInputFocus(other, prompt, RevertToParent, CurrentTime);
  // A stale hint on the root names the game's window.
  XChangeProperty(display_, DefaultRootWindow(display_),
                  XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&game), 1);
  XSync(other, False);
  XSync(display_, False);
  EXPECT_EQ(system_->Foreground(), game);
  KeyboardTarget target = system_->GetKeyboardTarget();
  EXPECT_EQ(target.focus, prompt);
  EXPECT_FALSE(target.grabbed);

  XSetInputFocus(other, game, RevertToParent, CurrentTime);
  ASSERT_EQ(XGrabKeyboard(other, prompt, False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  target = system_->GetKeyboardTarget();
  EXPECT_EQ(target.focus, game);
  EXPECT_TRUE(target.grabbed);
  XUngrabKeyboard(other, CurrentTime);
  XSync(other, False);
  EXPECT_FALSE(system_->GetKeyboardTarget().grabbed);
  XCloseDisplay(other);
}

TEST(FakeDesktopTest, RecordsCallsAndMovesTheClientArea) {
  FakeWindowSystem fake;
  fake.Add(7, {.pid = 42, .window = {0, 0, 100, 100}, .client = {5, 25, 95, 95}});
  EXPECT_EQ(fake.FindProcessWindow(42), 7u);
  EXPECT_TRUE(fake.MoveWindow(7, 10, 10, 100, 100));
  Rect client;
  ASSERT_TRUE(fake.GetClientRectOnScreen(7, &client));
  EXPECT_EQ(client, (Rect{15, 35, 105, 105}));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"MoveWindow(7,10,10,100,100)"}));
}

}  // namespace
}  // namespace vesk::platform::desktop

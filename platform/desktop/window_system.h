#pragma once

// The desktop as the game link sees it: top-level windows of other
// processes (find, check, show, move, focus) and keyboard input injected
// into the session. Two back ends: X11 (Xlib, XTest) and a recording fake
// for tests. The calls keep the shape of their Windows counterparts so the
// game link reads like the logic it carries out. UI thread only.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vesk::platform::desktop {

// A top-level window: an X11 window id (0 = none).
using WindowId = uint64_t;

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  Rect bounds;
  Rect work;  // the part windows may use (without panels)
  bool primary = false;
};

// ShowWindow commands (the Windows values).
enum class ShowCmd : int32_t { kHide = 0, kShowNormal = 1, kShow = 5 };

// One keyboard input: a virtual key with its scan code, or with kUnicode a
// UTF-16 unit in `scan`; kKeyUp marks the release.
struct KeyInput {
  static constexpr uint32_t kKeyUp = 0x0002;
  static constexpr uint32_t kUnicode = 0x0004;
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  bool operator==(const KeyInput&) const = default;
};

// Where keyboard input goes at this moment: the top-level window that holds
// the input focus (0 when none), and whether another client holds a grab of
// the keyboard (a screen locker, a password prompt), which then receives
// every key whatever has the focus.
struct KeyboardTarget {
  WindowId focus = 0;
  bool grabbed = false;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The first visible top-level window without owner of process `pid`.
  virtual WindowId FindProcessWindow(uint32_t pid) = 0;
  virtual bool IsWindow(WindowId window) = 0;
  virtual bool IsVisible(WindowId window) = 0;
  virtual bool IsIconic(WindowId window) = 0;
  // The process that made the window; 0 when unknown.
  virtual uint32_t OwnerPid(WindowId window) = 0;
  // Returns whether the window was visible before.
  virtual bool ShowWindow(WindowId window, ShowCmd command) = 0;
  virtual bool GetWindowRect(WindowId window, Rect* rect) = 0;
  // The client area in screen coordinates.
  virtual bool GetClientRectOnScreen(WindowId window, Rect* rect) = 0;
  virtual bool MoveWindow(WindowId window, int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual std::vector<Monitor> Monitors() = 0;
  virtual WindowId Foreground() = 0;
  virtual void SetForeground(WindowId window) = 0;
  virtual void BringToTop(WindowId window) = 0;
  virtual void SetFocus(WindowId window) = 0;
  virtual void SetActive(WindowId window) = 0;
  virtual void Enable(WindowId window) = 0;
  // Joins (or parts) the input state of the two windows' threads.
  virtual void AttachInput(WindowId from, WindowId to, bool attach) = 0;
  // Injects keyboard input into the window that has the focus.
  virtual void SendInput(std::span<const KeyInput> inputs) = 0;
  // Where SendInput's keys would go now.
  virtual KeyboardTarget GetKeyboardTarget() = 0;
};

// The set-1 scan code of a virtual key on a US layout; 0 for an unknown key.
uint16_t MapVkToScan(uint16_t vk);

// The monitor nearest to `rect` (largest overlap, else least distance); the
// first monitor when none is given a chance. `monitors` must not be empty.
const Monitor& NearestMonitor(const std::vector<Monitor>& monitors, const Rect& rect);

// The X11 back end on the display named by $DISPLAY; null when it cannot be
// opened. Its monitors are those of RandR (the screen when it has none).
std::unique_ptr<WindowSystem> CreateX11WindowSystem();
// A desktop without windows, for an agent without a display.
std::unique_ptr<WindowSystem> CreateHeadlessWindowSystem();

}  // namespace vesk::platform::desktop

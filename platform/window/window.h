#pragma once

// A small Win32-shaped window layer: window classes, windows with their
// procedures, user data, visibility, position, invalidation (WM_PAINT through
// the owning thread's queue), monitors and FindWindow. Messages travel on the
// owning thread's queue (message_queues.h); the message numbers are Win32's.
// What a window looks like on screen is a back end's business (WindowBackend):
// headless by default (keeps state, draws nothing), X11 later.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/win_messages.h"

namespace vesk::platform {

using WNDPROC = LRESULT (*)(HWND hwnd, uint32_t message, WPARAM w, LPARAM l);
using ATOM = uint16_t;

struct RECT {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const RECT&) const = default;
};
struct POINT {
  int32_t x = 0, y = 0;
  bool operator==(const POINT&) const = default;
};

// Class styles.
inline constexpr uint32_t CS_VREDRAW = 0x0001;
inline constexpr uint32_t CS_HREDRAW = 0x0002;
inline constexpr uint32_t CS_DBLCLKS = 0x0008;
// Window styles.
inline constexpr uint32_t WS_POPUP = 0x80000000u;
inline constexpr uint32_t WS_CHILD = 0x40000000u;
inline constexpr uint32_t WS_VISIBLE = 0x10000000u;
inline constexpr uint32_t WS_CLIPCHILDREN = 0x02000000u;
inline constexpr uint32_t WS_TABSTOP = 0x00010000u;
inline constexpr uint32_t WS_EX_TOPMOST = 0x00000008u;
inline constexpr uint32_t WS_EX_CONTROLPARENT = 0x00010000u;
inline constexpr uint32_t WS_EX_PALETTEWINDOW = 0x00000188u;
inline constexpr int32_t CW_USEDEFAULT = static_cast<int32_t>(0x80000000u);
// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;
// Window longs.
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_USERDATA = -21;
inline constexpr int GWL_USERDATA = GWLP_USERDATA;
// Hit-test answers.
inline constexpr LRESULT HTCLIENT = 1;
inline constexpr LRESULT HTCAPTION = 2;
// Resource ids of the stock cursor and the system colour of the background.
inline constexpr int IDC_ARROW = 32512;
inline constexpr int COLOR_WINDOW = 5;
// Monitor flags.
inline constexpr uint32_t MONITORINFOF_PRIMARY = 0x1;

struct WNDCLASSEX {
  uint32_t style = 0;
  WNDPROC lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  void* hInstance = nullptr;
  int hIcon = 0;            // icon resource id (large)
  int hCursor = IDC_ARROW;  // cursor id
  int hbrBackground = 0;    // system colour index + 1, 0 for none
  const char16_t* lpszMenuName = nullptr;
  const char16_t* lpszClassName = nullptr;
  int hIconSm = 0;  // icon resource id (small)
};

// Handed with WM_NCCREATE and WM_CREATE (lParam points to it).
struct CREATESTRUCT {
  void* lpCreateParams = nullptr;
  void* hInstance = nullptr;
  void* hMenu = nullptr;
  HWND hwndParent = nullptr;
  int32_t cy = 0, cx = 0, y = 0, x = 0;
  uint32_t style = 0;
  const char16_t* lpszName = nullptr;
  const char16_t* lpszClass = nullptr;
  uint32_t dwExStyle = 0;
};

struct PAINTSTRUCT {
  void* hdc = nullptr;  // drawing context of the back end (null headless for now)
  bool fErase = false;
  RECT rcPaint;
};

// Registration is per process. Answers 0 (last error kErrorAlreadyExists/
// kErrorInvalidParameter) when the class exists already or is incomplete.
ATOM RegisterClassEx(const WNDCLASSEX* wc);
bool UnregisterClass(const char16_t* class_name, void* instance);
bool GetClassInfoEx(void* instance, const char16_t* class_name, WNDCLASSEX* out);

// Sends WM_NCCREATE and WM_CREATE (lParam = CREATESTRUCT*, carrying `param`);
// null when the class is unknown or either message refuses the creation.
// The window belongs to the calling thread: its messages go to that thread's loop.
HWND CreateWindowEx(uint32_t ex_style,
                    const char16_t* class_name,
                    const char16_t* window_name,
                    uint32_t style,
                    int32_t x,
                    int32_t y,
                    int32_t width,
                    int32_t height,
                    HWND parent,
                    void* menu,
                    void* instance,
                    void* param);
inline ATOM RegisterClass(const WNDCLASSEX* wc) {
  return RegisterClassEx(wc);
}
inline HWND CreateWindow(const char16_t* class_name,
                         const char16_t* window_name,
                         uint32_t style,
                         int32_t x,
                         int32_t y,
                         int32_t width,
                         int32_t height,
                         HWND parent,
                         void* menu,
                         void* instance,
                         void* param) {
  return CreateWindowEx(0, class_name, window_name, style, x, y, width, height, parent, menu,
                        instance, param);
}
// Sends WM_DESTROY and WM_NCDESTROY (children first); kills the window's
// timers. The handle is never reused.
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
LRESULT DefWindowProc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l);
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, uint32_t message, WPARAM w, LPARAM l);

// Returns whether the window was visible before.
bool ShowWindow(HWND hwnd, int command);
bool IsWindowVisible(HWND hwnd);
bool IsIconic(HWND hwnd);
bool GetWindowRect(HWND hwnd, RECT* rect);
bool GetClientRect(HWND hwnd, RECT* rect);
bool MoveWindow(HWND hwnd, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint);
bool ScreenToClient(HWND hwnd, POINT* point);
bool ClientToScreen(HWND hwnd, POINT* point);
HWND GetParent(HWND hwnd);

// Position and z-order. HWND_TOPMOST / HWND_NOTOPMOST set or clear WS_EX_TOPMOST.
inline constexpr uint32_t SWP_NOSIZE = 0x0001;
inline constexpr uint32_t SWP_NOMOVE = 0x0002;
inline constexpr uint32_t SWP_NOZORDER = 0x0004;
inline constexpr uint32_t SWP_NOACTIVATE = 0x0010;
inline constexpr uint32_t SWP_SHOWWINDOW = 0x0040;
inline constexpr uint32_t SWP_HIDEWINDOW = 0x0080;
inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);
bool SetWindowPos(HWND hwnd,
                  HWND insert_after,
                  int32_t x,
                  int32_t y,
                  int32_t cx,
                  int32_t cy,
                  uint32_t flags);

// Focus, foreground and mouse capture (process-wide state; the back end
// mirrors it). SetFocus sends WM_KILLFOCUS to the old and WM_SETFOCUS to the
// new window (wParam: the other window) and returns the old one.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
bool SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
bool BringWindowToTop(HWND hwnd);
// Input queues are not attached on this platform; answers true.
bool AttachThreadInput(uint32_t attach, uint32_t attach_to, bool do_attach);
HWND SetCapture(HWND hwnd);
bool ReleaseCapture();
HWND GetCapture();

// (a * b) / c in 64 bits, rounded half away from zero; -1 when c is 0 or the
// result does not fit, as on Win32.
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

intptr_t GetWindowLongPtr(HWND hwnd, int index);
// Returns the previous value.
intptr_t SetWindowLongPtr(HWND hwnd, int index, intptr_t value);

bool SetWindowText(HWND hwnd, const char16_t* text);
std::u16string GetWindowText(HWND hwnd);
// First top-level window whose class and title match (null: any), process-wide.
HWND FindWindow(const char16_t* class_name, const char16_t* window_name);

// Invalidation: the window gets WM_PAINT when its thread's queue has no
// posted message. A null window is a harmless no-op (false).
bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase);
bool ValidateRect(HWND hwnd, const RECT* rect);
// Sends WM_PAINT at once when the window has an invalid region.
bool UpdateWindow(HWND hwnd);
void* BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
bool GetUpdateRect(HWND hwnd, RECT* rect, bool erase);

// Monitors. The headless back end has a configurable list (default one primary
// monitor of 1920 x 1080 at 0,0).
struct MonitorInfo {
  RECT rcMonitor;
  RECT rcWork;
  uint32_t dwFlags = 0;  // MONITORINFOF_PRIMARY
};
using HMONITOR = uintptr_t;  // 1-based index into the monitor list
using MONITORENUMPROC = bool (*)(HMONITOR monitor, void* hdc, RECT* rect, LPARAM data);
bool EnumDisplayMonitors(void* hdc, const RECT* clip, MONITORENUMPROC proc, LPARAM data);
bool GetMonitorInfo(HMONITOR monitor, MonitorInfo* info);
std::vector<MonitorInfo> GetMonitors();
// The primary monitor's rectangle (the first monitor when none is marked primary).
RECT PrimaryMonitorRect();
// Top-left corner that centres a width x height window on the primary monitor:
// left = primary.left + (primary width - width) / 2, likewise top (truncating).
POINT CenterOnPrimaryMonitor(int32_t width, int32_t height);

// Delivers `message` to the top-level window titled `title` (FindWindow +
// PostMessage); false when no such window exists. This is how a request from a
// second instance of the program reaches the running one, e.g.:
//   loop->WatchFd(instance->listen_fd(), [&] {
//     if (auto m = instance->AcceptMessage()) PostToWindowTitled(u"Vesk", *m, 0, 0);
//   });
bool PostToWindowTitled(const char16_t* title, uint32_t message, WPARAM w, LPARAM l);
// Posts to the queue of the window's thread (back ends turn their input into
// messages with it); false when `hwnd` names no window.
bool PostWindowMessage(HWND hwnd, uint32_t message, WPARAM w, LPARAM l);
// Runs the window's procedure on the window's own thread and waits for the
// answer (0 when `hwnd` names no window).
LRESULT SendWindowMessage(HWND hwnd, uint32_t message, WPARAM w, LPARAM l);

// The back-end seam. The window core keeps all state and calls these after the
// state changed; a back end mirrors it on screen.
struct WindowState {
  std::u16string class_name;
  std::u16string title;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  RECT rect;
  bool visible = false;
  HWND parent = nullptr;
};
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual std::vector<MonitorInfo> Monitors() = 0;
  virtual void OnCreated(HWND hwnd, const WindowState& state) = 0;
  virtual void OnDestroyed(HWND hwnd) = 0;
  virtual void OnChanged(HWND hwnd, const WindowState& state) = 0;
  // Around WM_PAINT: BeginPaint asks for the drawing context, EndPaint hands it back.
  virtual void* BeginPaint(HWND hwnd, const RECT& invalid) = 0;
  virtual void EndPaint(HWND hwnd, void* hdc) = 0;
  // The DPI of the monitor the window is on.
  virtual uint32_t Dpi(HWND) { return 96; }
  // Where the pointer is on the screen; false when the back end has none.
  virtual bool CursorPos(POINT*) { return false; }
  // The window is brought to the top (BringWindowToTop, SetForegroundWindow).
  virtual void OnRaised(HWND) {}
};

// Headless back end: keeps nothing beyond the core's state and draws nothing.
class HeadlessBackend : public WindowBackend {
 public:
  HeadlessBackend();
  void SetMonitors(std::vector<MonitorInfo> monitors);
  std::vector<MonitorInfo> Monitors() override;
  void OnCreated(HWND, const WindowState&) override {}
  void OnDestroyed(HWND) override {}
  void OnChanged(HWND, const WindowState&) override {}
  void* BeginPaint(HWND, const RECT&) override { return nullptr; }
  void EndPaint(HWND, void*) override {}
  void SetDpi(uint32_t dpi);
  uint32_t Dpi(HWND) override;

 private:
  Mutex mutex_;
  std::vector<MonitorInfo> monitors_ RTC_GUARDED_BY(mutex_);
  uint32_t dpi_ RTC_GUARDED_BY(mutex_) = 96;
};

// Replaces the back end (before windows exist); null restores a fresh headless one.
void SetWindowBackend(std::unique_ptr<WindowBackend> backend);
WindowBackend* GetWindowBackend();
// Shortcut for tests: the headless back end's monitor list (installs a headless
// back end when another one is set).
void SetFakeMonitors(std::vector<MonitorInfo> monitors);
// The same for the DPI every window of the headless back end is on.
void SetFakeDpi(uint32_t dpi);

// The effective DPI of the window's monitor (96 when the back end knows of
// none), standing in for GetDpiForMonitor(MonitorFromWindow(hwnd)).
uint32_t GetDpiForWindow(HWND hwnd);
// The pointer's screen position; false when the back end has no pointer
// (headless).
bool GetCursorPos(POINT* point);

}  // namespace vesk::platform

#pragma once

// The window layer's X11 back end: every top-level window of the layer is a
// real X window (no decorations, its title in WM_NAME and _NET_WM_NAME),
// kept in step with the core's position, size and visibility. A paint draws
// into the window's retained ARGB image (BeginPaint hands out a
// gfx::Surface*), which EndPaint puts on the screen. X input becomes the
// layer's messages on the UI loop: buttons 1 and 3, the wheel (4/5 and 6/7),
// pointer moves and leaves, keys (virtual-key codes and WM_CHAR), the window
// manager's close (WM_CLOSE) and exposure (a repaint).
//
// A lost display (the X server ended, the connection broke) never ends the
// process the way Xlib's default handler does: the back end notes it, makes
// its later X calls harmless, and tells its owner, who ends in order.
// Typed text comes through the X input method of the user's locale (an
// input method server such as a Hangul one when XMODIFIERS names it, else
// Xlib's own, which composes dead keys and Compose sequences): each window
// has an input context, events go through XFilterEvent first, and the text
// of a key (or of a finished composition) is what Xutf8LookupString gives.
// Without a window manager the back end does what one would for focus: a
// click on a window, or the window brought to the front, takes the keyboard
// (XSetInputFocus).
//
// It is also the menu host: a shown popup menu is an override-redirect
// window drawn with MenuView, with the pointer and keyboard grabbed while it
// is up. Moving over an item highlights it (and opens a submenu beside
// it), a release on an item picks it, a press outside every open menu or
// Escape closes it; the arrow keys, Return, Left and Right work as usual.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/gfx/gfx.h"
#include "platform/shell/menu_view.h"
#include "platform/shell/shell.h"
#include "platform/window/window.h"

typedef struct _XDisplay Display;
typedef struct _XIM* XIM;
typedef struct _XIC* XIC;

namespace vesk::platform {

class X11Backend : public WindowBackend, public MenuHost {
 public:
  // Opens `display_name` (null: $DISPLAY); null when no display answers.
  static std::unique_ptr<X11Backend> Open(const char* display_name = nullptr);
  ~X11Backend() override;

  std::vector<MonitorInfo> Monitors() override;
  void OnCreated(HWND hwnd, const WindowState& state) override;
  void OnDestroyed(HWND hwnd) override;
  void OnChanged(HWND hwnd, const WindowState& state) override;
  void* BeginPaint(HWND hwnd, const RECT& invalid) override;
  void EndPaint(HWND hwnd, void* hdc) override;
  // Xft.dpi of the screen's resources (read afresh each time), else 96.
  uint32_t Dpi(HWND hwnd) override;
  bool CursorPos(POINT* point) override;
  // Raised, and the window manager (when there is one) asked to activate it.
  void OnRaised(HWND hwnd) override;

  // MenuHost (UI thread).
  void ShowMenu(HMENU menu, int x, int y, HWND owner) override;
  void HideMenu() override;
  // The open menus, the top-level one first (tests).
  size_t open_menu_levels() const { return menus_.size(); }
  // The screen box of the drawn item with command or submenu text `id`
  // (commands first); nothing when no open menu draws it.
  std::optional<RECT> MenuItemScreenRect(uintptr_t id) const;
  std::optional<RECT> SubmenuItemScreenRect(const std::u16string& text) const;
  // What the X server shows of an open menu, and what it was drawn as.
  std::optional<gfx::Surface> MenuScreenshot(size_t level) const;
  const gfx::Surface* MenuPicture(size_t level) const;

  // Called once when the display is lost, with the reason, on the thread
  // whose X call found the connection gone (inside that call: the handler
  // should only note or post work). Set before the display is used.
  void set_on_display_lost(std::function<void(const std::string& reason)> handler) {
    on_display_lost_ = std::move(handler);
  }
  bool display_lost() const { return display_lost_; }

  // Reads and handles every pending X event (the UI loop watches fd()).
  void Dispatch();
  int fd() const;
  Display* display() const { return display_; }
  // The X window of a layer window (0 when it has none).
  unsigned long XWindowOf(HWND hwnd) const;
  // What the X server shows of the window, read back (XGetImage).
  std::optional<gfx::Surface> Screenshot(HWND hwnd) const;

 private:
  explicit X11Backend(Display* display);
  // Xlib's handlers for a lost connection (process-wide and per display).
  static int OnIOError(Display* display);
  static void OnIOErrorExit(Display* display, void* backend);
  // An X window of ours, destroyed with its owner.
  class XWindow {
   public:
    XWindow() = default;
    XWindow(Display* display, unsigned long xid) : display_(display), xid_(xid) {}
    XWindow(XWindow&& other) noexcept
        : display_(other.display_), xid_(std::exchange(other.xid_, 0)) {}
    XWindow& operator=(XWindow&& other) noexcept;
    XWindow(const XWindow&) = delete;
    XWindow& operator=(const XWindow&) = delete;
    ~XWindow();
    unsigned long id() const { return xid_; }

   private:
    Display* display_ = nullptr;
    unsigned long xid_ = 0;
  };
  struct InputContextFree {
    void operator()(XIC ic) const;
  };
  struct Win {
    XWindow window;
    unsigned long xid = 0;
    std::unique_ptr<std::remove_pointer_t<XIC>, InputContextFree> ic;
    std::unique_ptr<gfx::Surface> surface;
    bool mapped = false;
    bool tracking_leave = false;
  };
  // The input method of the display (null when none could be opened) and
  // the input context of a new window on it.
  void OpenInputMethod();
  XIC MakeInputContext(unsigned long xid, long* filter_events);
  // True when a window manager runs on the screen (it then decides focus).
  bool HasWindowManager() const;
  // Gives `xid` the keyboard when no window manager does so.
  void TakeFocusWithoutWindowManager(unsigned long xid, unsigned long time);
  void OnKeyPress(HWND hwnd, void* event, XIC ic);
  void Put(HWND hwnd, Win& w);
  void PutSurface(unsigned long xid, const gfx::Surface& s);
  std::optional<gfx::Surface> ScreenshotOf(unsigned long xid) const;

  // ---- menus (UI thread only) ----
  struct MenuWin {
    HMENU menu = nullptr;
    std::unique_ptr<MenuView> view;
    XWindow window;
    unsigned long xid = 0;
    std::unique_ptr<gfx::Surface> picture;
    int x = 0, y = 0;
    int hot = -1;
  };
  void OpenMenuLevel(HMENU menu, int x, int y);
  void CloseMenuLevels(size_t keep);
  void PaintMenu(MenuWin& m);
  // True when the event belonged to the open menus.
  bool HandleMenuEvent(const void* event);
  int MenuLevelAt(int x_root, int y_root) const;
  void SetMenuHot(size_t level, int index);
  // Opens the hot item's submenu, or picks the hot item.
  void ActivateMenuItem(size_t level);
  std::vector<MenuWin> menus_;
  MenuLook menu_look_;
  // A left press: where the window answers HTCAPTION the press moves the
  // window until the release, else the window gets WM_LBUTTONDOWN.
  void OnLeftPress(HWND hwnd, int x, int y, int x_root, int y_root);
  void OnRootEvent(const void* event);
  // Every top-level window of the layer gets the message.
  void Broadcast(uint32_t message, WPARAM w, LPARAM l);

  // The window being moved by its caption, and where the move started.
  struct Move {
    HWND hwnd = nullptr;
    int x_root = 0, y_root = 0;
    RECT start;
  };
  Move move_;
  unsigned long resource_manager_ = 0;

  Display* display_ = nullptr;
  std::function<void(const std::string& reason)> on_display_lost_;
  std::atomic<bool> display_lost_{false};
  int screen_ = 0;
  unsigned long wm_delete_ = 0;
  unsigned long wm_check_ = 0;
  unsigned long wm_selection_ = 0;
  struct InputMethodClose {
    void operator()(XIM im) const;
  };
  std::unique_ptr<std::remove_pointer_t<XIM>, InputMethodClose> im_;
  mutable Mutex mutex_;
  std::map<HWND, Win> windows_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vesk::platform

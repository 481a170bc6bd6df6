// X11 back end of the desktop layer. Windows are the X windows of other
// clients: their process comes from _NET_WM_PID, their owner from
// WM_TRANSIENT_FOR, minimised means WM_STATE Iconic (or _NET_WM_STATE_HIDDEN
// under a window manager). Monitors are RandR's. Keyboard input goes through
// XTest; a UTF-16 unit is typed by binding its keysym to a spare keycode for
// the press.
//
// Every request that names a window of another client may fail with
// BadWindow when that client just went away: errors are caught by a handler
// of our own around each call and turn into a failed result.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "platform/base/strconv.h"
#include "platform/desktop/window_system.h"
#include "platform/x11/open_display.h"
#include "platform/x11/x11_error_trap.h"
#include "platform/x11/x11_ptr.h"

namespace vesk::platform::desktop {

namespace {

void FreeRandrMonitors(XRRMonitorInfo* monitors) {
  XRRFreeMonitors(monitors);
}
using RandrMonitorsPtr = ScopedPtr<XRRMonitorInfo, FreeRandrMonitors>;

// The keysym of a virtual key (0 for an unknown key).
KeySym KeysymOfVk(uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39)
    return XK_0 + (vk - 0x30);
  if (vk >= 0x41 && vk <= 0x5A)
    return XK_a + (vk - 0x41);
  if (vk >= 0x70 && vk <= 0x87)
    return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    case 0x10:
      return XK_Shift_L;
    case 0x11:
      return XK_Control_L;
    case 0x12:
      return XK_Alt_L;
    case 0x13:
      return XK_Pause;
    case 0x14:
      return XK_Caps_Lock;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2C:
      return XK_Print;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x91:
      return XK_Scroll_Lock;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    default:
      return 0;
  }
}

class X11WindowSystem : public WindowSystem {
 public:
  explicit X11WindowSystem(XDisplayPtr display)
      : display_(std::move(display)), root_(DefaultRootWindow(display_.get())) {
    net_wm_pid_ = XInternAtom(display_.get(), "_NET_WM_PID", False);
    wm_state_ = XInternAtom(display_.get(), "WM_STATE", False);
    net_wm_state_ = XInternAtom(display_.get(), "_NET_WM_STATE", False);
    net_wm_state_hidden_ = XInternAtom(display_.get(), "_NET_WM_STATE_HIDDEN", False);
    net_active_window_ = XInternAtom(display_.get(), "_NET_ACTIVE_WINDOW", False);
    net_client_list_ = XInternAtom(display_.get(), "_NET_CLIENT_LIST", False);
    net_workarea_ = XInternAtom(display_.get(), "_NET_WORKAREA", False);
    net_frame_extents_ = XInternAtom(display_.get(), "_NET_FRAME_EXTENTS", False);
    int event = 0, error = 0, major = 0, minor = 0;
    randr_ = XRRQueryExtension(display_.get(), &event, &error) &&
             XRRQueryVersion(display_.get(), &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 5));  // monitors came with 1.5
  }
  ~X11WindowSystem() override {
    if (!spare_.empty())
      UnbindSpareKeycodes();
  }

  WindowId FindProcessWindow(uint32_t pid) override {
    for (Window w : TopLevelWindows()) {
      if (OwnerPid(w) != pid || !IsVisible(w))
        continue;
      Window owner = 0;
      ErrorTrap trap(display_.get());
      const bool transient = XGetTransientForHint(display_.get(), w, &owner) && owner != 0;
      if (trap.Ok() && !transient)
        return w;
    }
    return 0;
  }

  bool IsWindow(WindowId window) override {
    XWindowAttributes attributes;
    return Attributes(window, &attributes);
  }

  bool IsVisible(WindowId window) override {
    XWindowAttributes attributes;
    return Attributes(window, &attributes) && attributes.map_state == IsViewable;
  }

  bool IsIconic(WindowId window) override {
    if (window == 0)
      return false;
    std::vector<unsigned long> state = Property(window, wm_state_, wm_state_);
    if (!state.empty() && state[0] == IconicState)
      return true;
    for (unsigned long atom : Property(window, net_wm_state_, XA_ATOM))
      if (atom == net_wm_state_hidden_)
        return true;
    return false;
  }

  uint32_t OwnerPid(WindowId window) override {
    if (window == 0)
      return 0;
    std::vector<unsigned long> pid = Property(window, net_wm_pid_, XA_CARDINAL);
    return pid.empty() ? 0 : static_cast<uint32_t>(pid[0]);
  }

  bool ShowWindow(WindowId window, ShowCmd command) override {
    const bool was_visible = IsVisible(window);
    if (window == 0)
      return false;
    ErrorTrap trap(display_.get());
    if (command == ShowCmd::kHide) {
      XUnmapWindow(display_.get(), window);
    } else {
      if (command == ShowCmd::kShowNormal && IsIconic(window) && !WindowManagerRuns()) {
        // Without a window manager nobody else moves it out of the iconic state.
        unsigned long state[2] = {NormalState, 0};
        XChangeProperty(display_.get(), window, wm_state_, wm_state_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(state), 2);
      }
      XMapRaised(display_.get(), window);
    }
    trap.Ok();
    return was_visible;
  }

  bool GetWindowRect(WindowId window, Rect* rect) override {
    if (!GetClientRectOnScreen(window, rect))
      return false;
    std::vector<unsigned long> extents = Property(window, net_frame_extents_, XA_CARDINAL);
    if (extents.size() == 4) {
      rect->left -= static_cast<int32_t>(extents[0]);
      rect->right += static_cast<int32_t>(extents[1]);
      rect->top -= static_cast<int32_t>(extents[2]);
      rect->bottom += static_cast<int32_t>(extents[3]);
    }
    return true;
  }

  bool GetClientRectOnScreen(WindowId window, Rect* rect) override {
    XWindowAttributes attributes;
    if (!Attributes(window, &attributes))
      return false;
    ErrorTrap trap(display_.get());
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_.get(), window, root_, 0, 0, &x, &y, &child);
    if (!trap.Ok())
      return false;
    *rect = {x, y, x + attributes.width, y + attributes.height};
    return true;
  }

  bool MoveWindow(WindowId window, int32_t x, int32_t y, int32_t width, int32_t height) override {
    // The size is the outer one, frame included (as Windows takes it); X
    // sizes the client area, inside the frame a window manager adds.
    std::vector<unsigned long> extents = Property(window, net_frame_extents_, XA_CARDINAL);
    if (extents.size() == 4) {
      width -= static_cast<int32_t>(std::min<unsigned long>(extents[0] + extents[1], INT32_MAX));
      height -= static_cast<int32_t>(std::min<unsigned long>(extents[2] + extents[3], INT32_MAX));
    }
    if (window == 0 || width <= 0 || height <= 0)
      return false;
    ErrorTrap trap(display_.get());
    XMoveResizeWindow(display_.get(), window, x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
    return trap.Ok();
  }

  std::vector<Monitor> Monitors() override {
    std::vector<Monitor> monitors;
    if (randr_) {
      int count = 0;
      RandrMonitorsPtr info(XRRGetMonitors(display_.get(), root_, True, &count));
      for (int i = 0; info && i < count; ++i) {
        const XRRMonitorInfo& m = info.get()[i];
        Monitor monitor;
        monitor.bounds = {m.x, m.y, m.x + m.width, m.y + m.height};
        monitor.primary = m.primary != 0;
        if (monitor.bounds.width() > 0 && monitor.bounds.height() > 0)
          monitors.push_back(monitor);
      }
    }
    if (monitors.empty()) {
      // No monitors known: the screen is one.
      const int screen = DefaultScreen(display_.get());
      Monitor monitor;
      monitor.bounds = {0, 0, DisplayWidth(display_.get(), screen),
                        DisplayHeight(display_.get(), screen)};
      monitors.push_back(monitor);
    }
    if (std::none_of(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; }))
      monitors.front().primary = true;
    // The window manager publishes one work area for the whole desktop: each
    // monitor's is its part of it.
    std::vector<unsigned long> area = Property(root_, net_workarea_, XA_CARDINAL);
    for (Monitor& monitor : monitors) {
      monitor.work = monitor.bounds;
      if (area.size() < 4 || area[2] == 0 || area[3] == 0)
        continue;
      const Rect desk = {static_cast<int32_t>(area[0]), static_cast<int32_t>(area[1]),
                         static_cast<int32_t>(area[0] + area[2]),
                         static_cast<int32_t>(area[1] + area[3])};
      const Rect part = {
          std::max(desk.left, monitor.bounds.left), std::max(desk.top, monitor.bounds.top),
          std::min(desk.right, monitor.bounds.right), std::min(desk.bottom, monitor.bounds.bottom)};
      if (part.width() > 0 && part.height() > 0)
        monitor.work = part;
    }
    return monitors;
  }

  WindowId Foreground() override {
    std::vector<unsigned long> active = Property(root_, net_active_window_, XA_WINDOW);
    if (!active.empty() && active[0] != 0)
      return active[0];
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_.get(), &focus, &revert);
    if (focus == None || focus == PointerRoot)
      return 0;
    return TopLevelOf(focus);
  }

  void SetForeground(WindowId window) override {
    if (window == 0)
      return;
    ErrorTrap trap(display_.get());
    XRaiseWindow(display_.get(), window);
    if (IsVisible(window))
      XSetInputFocus(display_.get(), window, RevertToParent, CurrentTime);
    if (WindowManagerRuns()) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = net_active_window_;
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // from a pager: the request is honoured
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display_.get(), root_, False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &event);
    }
    trap.Ok();
  }

  void BringToTop(WindowId window) override {
    if (window == 0)
      return;
    ErrorTrap trap(display_.get());
    XRaiseWindow(display_.get(), window);
    trap.Ok();
  }

  void SetFocus(WindowId window) override {
    if (window == 0 || !IsVisible(window))
      return;
    ErrorTrap trap(display_.get());
    XSetInputFocus(display_.get(), window, RevertToParent, CurrentTime);
    trap.Ok();
  }

  void SetActive(WindowId window) override { SetForeground(window); }
  void Enable(WindowId) override {}
  void AttachInput(WindowId, WindowId, bool) override {}

  KeyboardTarget GetKeyboardTarget() override {
    KeyboardTarget target;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_.get(), &focus, &revert);
    if (focus == PointerRoot) {
      // The focus follows the pointer: keys go to the window under it.
      Window root = 0, child = 0;
      int root_x = 0, root_y = 0, x = 0, y = 0;
      unsigned mask = 0;
      focus = XQueryPointer(display_.get(), root_, &root, &child, &root_x, &root_y, &x, &y, &mask)
                  ? child
                  : None;
    }
    if (focus != None && focus != root_)
      target.focus = TopLevelOf(focus);
    // No request says whether another client holds the keyboard: taking the
    // grab ourselves fails when one does.
    const int grab =
        XGrabKeyboard(display_.get(), root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grab == GrabSuccess)
      XUngrabKeyboard(display_.get(), CurrentTime);
    XSync(display_.get(), False);  // let go before anyone else asks
    target.grabbed = grab != GrabSuccess;
    return target;
  }

  void SendInput(std::span<const KeyInput> inputs) override {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const KeyInput& input = inputs[i];
      const bool press = (input.flags & KeyInput::kKeyUp) == 0;
      if (input.flags & KeyInput::kUnicode) {
        uint32_t code = input.scan;
        // A surrogate pair: the two units of one press or release.
        if (IsHighSurrogate(code) && i + 1 < inputs.size() && IsLowSurrogate(inputs[i + 1].scan) &&
            inputs[i + 1].flags == input.flags) {
          code = CombineSurrogates(code, inputs[i + 1].scan);
          ++i;
        }
        TypeKeysym(code < 0x100 ? code : 0x01000000 + code, press);
      } else if (KeySym keysym = KeysymOfVk(input.vk)) {
        const KeyCode keycode = XKeysymToKeycode(display_.get(), keysym);
        if (keycode != 0)
          XTestFakeKeyEvent(display_.get(), keycode, press ? True : False, CurrentTime);
      }
    }
    XSync(display_.get(), False);
  }

 private:
  bool Attributes(WindowId window, XWindowAttributes* attributes) {
    if (window == 0)
      return false;
    ErrorTrap trap(display_.get());
    const Status status = XGetWindowAttributes(display_.get(), window, attributes);
    return trap.Ok() && status != 0;
  }

  std::vector<unsigned long> Property(WindowId window, Atom property, Atom type) {
    std::vector<unsigned long> values;
    ErrorTrap trap(display_.get());
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    XFreePtr<unsigned char> data;
    const int status = XGetWindowProperty(display_.get(), window, property, 0, 1024, False, type,
                                          &actual_type, &format, &count, &after, data.Receive());
    if (trap.Ok() && status == Success && data && format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data.get());
      values.assign(longs, longs + count);
    }
    return values;
  }

  bool WindowManagerRuns() { return !Property(root_, net_client_list_, XA_WINDOW).empty(); }

  std::vector<Window> TopLevelWindows() {
    std::vector<unsigned long> clients = Property(root_, net_client_list_, XA_WINDOW);
    if (!clients.empty())
      return {clients.begin(), clients.end()};
    std::vector<Window> windows;
    ErrorTrap trap(display_.get());
    Window root = 0, parent = 0;
    XFreePtr<Window> children;
    unsigned count = 0;
    if (XQueryTree(display_.get(), root_, &root, &parent, children.Receive(), &count) && children)
      windows.assign(children.get(), children.get() + count);
    trap.Ok();
    return windows;
  }

  Window TopLevelOf(Window window) {
    ErrorTrap trap(display_.get());
    for (int depth = 0; depth < 64 && window != 0; ++depth) {
      if (OwnerPid(window) != 0)
        return window;
      Window root = 0, parent = 0;
      XFreePtr<Window> children;
      unsigned count = 0;
      if (!XQueryTree(display_.get(), window, &root, &parent, children.Receive(), &count))
        return 0;
      if (parent == root_ || parent == 0)
        return window;
      window = parent;
    }
    return window;
  }

  // Presses or releases `keysym` through a keycode that had no keysyms of
  // its own. The binding stays (until the keycode is needed for another
  // keysym, least recently bound first) so the receiving client still finds
  // it when it looks the key up later.
  void TypeKeysym(KeySym keysym, bool press) {
    KeyCode keycode = 0;
    auto bound = bound_.find(keysym);
    if (bound != bound_.end()) {
      keycode = bound->second;
    } else {
      if (spare_.empty() && !FindSpareKeycodes())
        return;
      keycode = spare_.front();
      spare_.pop_front();
      spare_.push_back(keycode);
      for (auto it = bound_.begin(); it != bound_.end(); ++it) {
        if (it->second == keycode) {
          bound_.erase(it);
          break;
        }
      }
      std::vector<KeySym> syms(static_cast<size_t>(keysyms_per_keycode_), keysym);
      XChangeKeyboardMapping(display_.get(), keycode, keysyms_per_keycode_, syms.data(), 1);
      XSync(display_.get(), False);
      bound_[keysym] = keycode;
    }
    XTestFakeKeyEvent(display_.get(), keycode, press ? True : False, CurrentTime);
  }

  bool FindSpareKeycodes() {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_.get(), &min_code, &max_code);
    const XFreePtr<KeySym> map(XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(min_code),
                                                   max_code - min_code + 1, &keysyms_per_keycode_));
    if (!map || keysyms_per_keycode_ <= 0)
      return false;
    for (int code = max_code; code >= min_code && spare_.size() < kMaxSpareKeycodes; --code) {
      bool empty = true;
      for (int k = 0; k < keysyms_per_keycode_; ++k)
        empty = empty && map.get()[(code - min_code) * keysyms_per_keycode_ + k] == NoSymbol;
      if (empty)
        spare_.push_back(static_cast<KeyCode>(code));
    }
    return !spare_.empty();
  }

  void UnbindSpareKeycodes() {
    std::vector<KeySym> none(
        static_cast<size_t>(keysyms_per_keycode_ > 0 ? keysyms_per_keycode_ : 1), NoSymbol);
    for (KeyCode keycode : spare_)
      XChangeKeyboardMapping(display_.get(), keycode, static_cast<int>(none.size()), none.data(),
                             1);
    XSync(display_.get(), False);
  }

  static constexpr size_t kMaxSpareKeycodes = 32;
  XDisplayPtr display_;
  Window root_;
  Atom net_wm_pid_, wm_state_, net_wm_state_, net_wm_state_hidden_, net_active_window_,
      net_client_list_, net_workarea_, net_frame_extents_;
  std::deque<KeyCode> spare_;
  std::map<KeySym, KeyCode> bound_;
  int keysyms_per_keycode_ = 0;
  bool randr_ = false;
};

}  // namespace

std::unique_ptr<WindowSystem> CreateX11WindowSystem() {
  XDisplayPtr display = OpenXDisplay();
  if (!display)
    return nullptr;
  // A lost display must not end the process (Xlib's default): its later calls
  // then fail at once, and the window layer's connection reports the loss.
  XSetIOErrorExitHandler(
      display.get(), [](Display*, void*) {}, nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor))
    return nullptr;
  return std::make_unique<X11WindowSystem>(std::move(display));
}

}  // namespace vesk::platform::desktop

#include "platform/window_x11/x11_backend.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <xkbcommon/xkbcommon.h>

#include <langinfo.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/strconv.h"
#include "platform/x11/x11_error_trap.h"
#include "platform/x11/x11_ptr.h"

namespace vesk::platform {
namespace {

// Virtual-key codes of the keys the window handles.
uint32_t VirtualKey(KeySym sym) {
  switch (sym) {
    case XK_Escape:
      return 0x1B;
    case XK_Prior:
      return 0x21;
    case XK_Next:
      return 0x22;
    case XK_End:
      return 0x23;
    case XK_Home:
      return 0x24;
    case XK_Left:
      return 0x25;
    case XK_Up:
      return 0x26;
    case XK_Right:
      return 0x27;
    case XK_Down:
      return 0x28;
    case XK_Return:
    case XK_KP_Enter:
      return 0x0D;
    case XK_BackSpace:
      return 0x08;
    case XK_Delete:
      return 0x2E;
    case XK_Tab:
      return 0x09;
    default:
      return 0;
  }
}

// The back ends by display, for Xlib's process-wide I/O error handler.
Mutex& BackendsMutex() {
  static auto* mutex = new Mutex();
  return *mutex;
}
std::map<Display*, X11Backend*>& Backends() {
  static auto* backends = new std::map<Display*, X11Backend*>();
  return *backends;
}

LPARAM PointParam(int x, int y) {
  return static_cast<LPARAM>((static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16) |
                             static_cast<uint16_t>(x));
}

}  // namespace

namespace {

// The input method reads text in the locale's character set: the user's
// locale for character types when Xlib supports it, else UTF-8 (so text is
// never limited to ASCII).
void UseLocaleForInput() {
  const char* now = std::setlocale(LC_CTYPE, nullptr);
  const std::string before = now ? now : "C";
  auto plain = [](const std::string& name) { return name == "C" || name == "POSIX"; };
  if (!plain(before) && XSupportsLocale())
    return;
  for (const char* name : {"", "C.UTF-8", "en_US.UTF-8"}) {
    const char* set = std::setlocale(LC_CTYPE, name);
    if (set && !plain(set) && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0 && XSupportsLocale())
      return;
  }
  std::setlocale(LC_CTYPE, before.c_str());
}

void PostText(HWND hwnd, std::string_view utf8) {
  for (char16_t unit : Utf8ToUtf16(utf8)) {
    // Control characters come as keys (WM_KEYDOWN), not as text.
    if (unit >= 0x20 && unit != 0x7F)
      PostWindowMessage(hwnd, WM_CHAR, unit, 0);
  }
}

}  // namespace

std::unique_ptr<X11Backend> X11Backend::Open(const char* display_name) {
  XInitThreads();
  UseLocaleForInput();
  Display* d = XOpenDisplay(display_name);
  if (!d)
    return nullptr;
  std::unique_ptr<X11Backend> backend(new X11Backend(d));
  backend->OpenInputMethod();
  return backend;
}

X11Backend::XWindow& X11Backend::XWindow::operator=(XWindow&& other) noexcept {
  if (this != &other) {
    if (xid_)
      XDestroyWindow(display_, xid_);
    display_ = other.display_;
    xid_ = std::exchange(other.xid_, 0);
  }
  return *this;
}

X11Backend::XWindow::~XWindow() {
  if (xid_)
    XDestroyWindow(display_, xid_);
}

void X11Backend::InputContextFree::operator()(XIC ic) const {
  XDestroyIC(ic);
}

void X11Backend::InputMethodClose::operator()(XIM im) const {
  XCloseIM(im);
}

void X11Backend::OpenInputMethod() {
  // XMODIFIERS names the user's input method server ("@im=ibus", ...);
  // when none answers, Xlib's own input method still composes.
  if (!XSetLocaleModifiers(""))
    XSetLocaleModifiers("@im=none");
  XIM im = XOpenIM(display_, nullptr, nullptr, nullptr);
  if (!im && XSetLocaleModifiers("@im=none"))
    im = XOpenIM(display_, nullptr, nullptr, nullptr);
  im_.reset(im);
}

XIC X11Backend::MakeInputContext(unsigned long xid, long* filter_events) {
  *filter_events = 0;
  if (!im_)
    return nullptr;
  // The input method's own window shows what is being composed (root
  // style); one that can only draw at a spot gets the window's lower left.
  XIMStyles* styles = nullptr;
  if (XGetIMValues(im_.get(), XNQueryInputStyle, &styles, nullptr) != nullptr || !styles)
    return nullptr;
  XFreePtr<XIMStyles> owned_styles(styles);
  XIMStyle chosen = 0;
  for (const XIMStyle want :
       {XIMPreeditNothing | XIMStatusNothing, XIMPreeditPosition | XIMStatusNothing,
        XIMPreeditNone | XIMStatusNone}) {
    for (unsigned short i = 0; i < styles->count_styles && !chosen; ++i)
      if (styles->supported_styles[i] == want)
        chosen = want;
    if (chosen)
      break;
  }
  if (!chosen)
    return nullptr;
  XIC ic = nullptr;
  if (chosen & XIMPreeditPosition) {
    XPoint spot{8, 24};
    XVaNestedList preedit = XVaCreateNestedList(0, XNSpotLocation, &spot, nullptr);
    ic = XCreateIC(im_.get(), XNInputStyle, chosen, XNClientWindow, xid, XNFocusWindow, xid,
                   XNPreeditAttributes, preedit, nullptr);
    XFree(preedit);
  } else {
    ic = XCreateIC(im_.get(), XNInputStyle, chosen, XNClientWindow, xid, XNFocusWindow, xid,
                   nullptr);
  }
  if (ic)
    XGetICValues(ic, XNFilterEvents, filter_events, nullptr);
  return ic;
}

bool X11Backend::HasWindowManager() const {
  // A window manager owns the screen's WM_Sn selection (ICCCM) or names its
  // check window on the root (EWMH).
  if (XGetSelectionOwner(display_, wm_selection_) != 0)
    return true;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  XFreePtr<unsigned char> data;
  return XGetWindowProperty(display_, RootWindow(display_, screen_), wm_check_, 0, 1, False,
                            XA_WINDOW, &type, &format, &count, &after, data.Receive()) == Success &&
         type == XA_WINDOW && count == 1;
}

void X11Backend::TakeFocusWithoutWindowManager(unsigned long xid, unsigned long time) {
  if (HasWindowManager())
    return;
  XWindowAttributes attrs;
  ErrorTrap trap(display_);
  // Only a window on the screen can have the keyboard; one that went away
  // meanwhile only fails the request.
  if (XGetWindowAttributes(display_, xid, &attrs) && attrs.map_state == IsViewable)
    XSetInputFocus(display_, xid, RevertToParent, time);
  trap.Ok();
}

int X11Backend::OnIOError(Display* display) {
  X11Backend* backend = nullptr;
  {
    MutexLock lock(&BackendsMutex());
    auto it = Backends().find(display);
    if (it != Backends().end())
      backend = it->second;
  }
  const std::string reason =
      std::string("the connection to the X display \"") + DisplayString(display) + "\" was lost";
  if (!backend) {
    std::fprintf(stderr, "vesk: %s\n", reason.c_str());
    return 0;
  }
  if (!backend->display_lost_.exchange(true) && backend->on_display_lost_)
    backend->on_display_lost_(reason);
  return 0;
}

void X11Backend::OnIOErrorExit(Display*, void*) {
  // Returning keeps the process: Xlib marks the connection dead, and every
  // later call on it returns at once.
}

X11Backend::X11Backend(Display* display) : display_(display) {
  XSetIOErrorHandler(&X11Backend::OnIOError);
  XSetIOErrorExitHandler(display_, &X11Backend::OnIOErrorExit, this);
  {
    MutexLock lock(&BackendsMutex());
    Backends()[display_] = this;
  }
  screen_ = DefaultScreen(display_);
  wm_delete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  wm_check_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  wm_selection_ = XInternAtom(display_, ("WM_S" + std::to_string(screen_)).c_str(), False);
  resource_manager_ = XInternAtom(display_, "RESOURCE_MANAGER", False);
  // A changed Xft.dpi comes as a property change of the root window, a
  // changed screen size as its configure event.
  XSelectInput(display_, RootWindow(display_, screen_), PropertyChangeMask | StructureNotifyMask);
}

uint32_t X11Backend::Dpi(HWND) {
  // The resources as they stand now (XResourceManagerString keeps the
  // text of when the display was opened).
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  XFreePtr<unsigned char> data;
  uint32_t dpi = 96;
  if (XGetWindowProperty(display_, RootWindow(display_, screen_), resource_manager_, 0, 1 << 16,
                         False, XA_STRING, &type, &format, &count, &after,
                         data.Receive()) == Success &&
      data) {
    const std::string text(reinterpret_cast<const char*>(data.get()), count);
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      if (line.rfind("Xft.dpi:", 0) == 0) {
        const double value = std::atof(line.c_str() + 8);
        if (value >= 48 && value <= 960)
          dpi = static_cast<uint32_t>(std::lround(value));
      }
      at = end + 1;
    }
  }
  return dpi;
}

void X11Backend::Broadcast(uint32_t message, WPARAM w, LPARAM l) {
  std::vector<HWND> targets;
  {
    MutexLock lock(&mutex_);
    for (auto& [hwnd, win] : windows_)
      targets.push_back(hwnd);
  }
  for (HWND hwnd : targets)
    PostWindowMessage(hwnd, message, w, l);
}

void X11Backend::OnRootEvent(const void* event) {
  const XEvent& e = *static_cast<const XEvent*>(event);
  if (e.type == PropertyNotify && e.xproperty.atom == resource_manager_)
    Broadcast(WM_DPICHANGED, (Dpi(nullptr) << 16) | Dpi(nullptr), 0);
  else if (e.type == ConfigureNotify)
    Broadcast(WM_DISPLAYCHANGE, static_cast<WPARAM>(DefaultDepth(display_, screen_)),
              PointParam(e.xconfigure.width, e.xconfigure.height));
}

void X11Backend::OnLeftPress(HWND hwnd, int x, int y, int x_root, int y_root) {
  // Asked at once, as the system asks before a press is handed on.
  if (SendWindowMessage(hwnd, WM_NCHITTEST, 0, PointParam(x_root, y_root)) == HTCAPTION) {
    RECT r;
    if (GetWindowRect(hwnd, &r)) {
      move_ = {hwnd, x_root, y_root, r};
      return;
    }
  }
  PostWindowMessage(hwnd, WM_LBUTTONDOWN, 1, PointParam(x, y));
}

X11Backend::~X11Backend() {
  if (GetMenuHost() == this)
    SetMenuHost(nullptr);
  CloseMenuLevels(0);
  {
    MutexLock lock(&mutex_);
    windows_.clear();  // input contexts and windows, before the method and the display
  }
  im_.reset();
  {
    MutexLock backends_lock(&BackendsMutex());
    Backends().erase(display_);
  }
  XCloseDisplay(display_);
}

int X11Backend::fd() const {
  return ConnectionNumber(display_);
}

std::vector<MonitorInfo> X11Backend::Monitors() {
  MonitorInfo m;
  m.rcMonitor = RECT{0, 0, DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
  m.rcWork = m.rcMonitor;
  m.dwFlags = MONITORINFOF_PRIMARY;
  return {m};
}

void X11Backend::OnCreated(HWND hwnd, const WindowState& state) {
  if (state.parent)
    return;  // children are drawn by their parent
  MutexLock lock(&mutex_);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = BlackPixel(display_, screen_);
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     LeaveWindowMask | KeyPressMask | KeyReleaseMask | FocusChangeMask |
                     StructureNotifyMask;
  const int w = std::max(1, state.rect.right - state.rect.left);
  const int h = std::max(1, state.rect.bottom - state.rect.top);
  Win win;
  win.xid = XCreateWindow(display_, RootWindow(display_, screen_), state.rect.left, state.rect.top,
                          w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWEventMask, &attrs);
  win.window = XWindow(display_, win.xid);
  // The input method may want more events of the window than we do.
  long filter_events = 0;
  win.ic.reset(MakeInputContext(win.xid, &filter_events));
  if (filter_events)
    XSelectInput(display_, win.xid, attrs.event_mask | filter_events);
  // The window takes focus when the window manager gives it (ICCCM input hint).
  XWMHints wm_hints{};
  wm_hints.flags = InputHint;
  wm_hints.input = True;
  XSetWMHints(display_, win.xid, &wm_hints);
  XSetWMProtocols(display_, win.xid, reinterpret_cast<Atom*>(&wm_delete_), 1);
  // No decorations: the window draws its own header.
  struct {
    unsigned long flags, functions, decorations;
    long input_mode;
    unsigned long status;
  } hints = {2, 0, 0, 0, 0};
  const Atom motif = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display_, win.xid, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&hints), 5);
  const std::string title = Utf16ToUtf8(state.title);
  XStoreName(display_, win.xid, title.c_str());
  XChangeProperty(display_, win.xid, XInternAtom(display_, "_NET_WM_NAME", False),
                  XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // Placed where the layer says, not where a window manager would like.
  XSizeHints size{};
  size.flags = PPosition | USPosition | PSize;
  size.x = state.rect.left;
  size.y = state.rect.top;
  size.width = w;
  size.height = h;
  XSetWMNormalHints(display_, win.xid, &size);
  win.surface = std::make_unique<gfx::Surface>(w, h);
  windows_[hwnd] = std::move(win);
  XFlush(display_);
  (void)state;
}

void X11Backend::OnDestroyed(HWND hwnd) {
  MutexLock lock(&mutex_);
  auto it = windows_.find(hwnd);
  if (it == windows_.end())
    return;
  windows_.erase(it);  // its input context, then the window
  XFlush(display_);
}

void X11Backend::OnChanged(HWND hwnd, const WindowState& state) {
  MutexLock lock(&mutex_);
  auto it = windows_.find(hwnd);
  if (it == windows_.end())
    return;
  Win& win = it->second;
  const int w = std::max(1, state.rect.right - state.rect.left);
  const int h = std::max(1, state.rect.bottom - state.rect.top);
  XMoveResizeWindow(display_, win.xid, state.rect.left, state.rect.top, w, h);
  if (win.surface->width() != w || win.surface->height() != h)
    win.surface = std::make_unique<gfx::Surface>(w, h);
  if (state.visible && !win.mapped) {
    XMapRaised(display_, win.xid);
    win.mapped = true;
  } else if (!state.visible && win.mapped) {
    XUnmapWindow(display_, win.xid);
    win.mapped = false;
  }
  if (state.visible && (state.ex_style & WS_EX_TOPMOST))
    XRaiseWindow(display_, win.xid);
  XFlush(display_);
}

void* X11Backend::BeginPaint(HWND hwnd, const RECT&) {
  MutexLock lock(&mutex_);
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? nullptr : it->second.surface.get();
}

void X11Backend::EndPaint(HWND hwnd, void*) {
  MutexLock lock(&mutex_);
  auto it = windows_.find(hwnd);
  if (it != windows_.end())
    Put(hwnd, it->second);
}

void X11Backend::Put(HWND, Win& w) {
  if (w.mapped)
    PutSurface(w.xid, *w.surface);
}

void X11Backend::PutSurface(unsigned long xid, const gfx::Surface& s) {
  Visual* visual = DefaultVisual(display_, screen_);
  const int depth = DefaultDepth(display_, screen_);
  if (depth != 24 && depth != 32)
    return;
  // ARGB32 rows are what a 24-bit TrueColor ZPixmap wants (B, G, R, X in memory).
  XImagePtr image(XCreateImage(display_, visual, depth, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint8_t*>(s.data())), s.width(),
                               s.height(), 32, s.stride()));
  if (!image)
    return;
  GC gc = DefaultGC(display_, screen_);
  XPutImage(display_, xid, gc, image.get(), 0, 0, 0, 0, s.width(), s.height());
  image->data = nullptr;  // the surface owns the pixels
  XFlush(display_);
}

unsigned long X11Backend::XWindowOf(HWND hwnd) const {
  MutexLock lock(&mutex_);
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? 0 : it->second.xid;
}

std::optional<gfx::Surface> X11Backend::Screenshot(HWND hwnd) const {
  return ScreenshotOf(XWindowOf(hwnd));
}

std::optional<gfx::Surface> X11Backend::ScreenshotOf(unsigned long xid) const {
  if (!xid)
    return std::nullopt;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display_, xid, &attrs) || attrs.map_state != IsViewable)
    return std::nullopt;
  XImagePtr image(XGetImage(display_, xid, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap));
  if (!image)
    return std::nullopt;
  gfx::Surface out(attrs.width, attrs.height);
  uint8_t* dst = const_cast<uint8_t*>(out.data());
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) {
      const uint32_t p = static_cast<uint32_t>(XGetPixel(image.get(), x, y)) | 0xFF000000u;
      std::memcpy(dst + y * out.stride() + x * 4, &p, 4);
    }
  cairo_surface_mark_dirty(out.cairo_surface());
  return out;
}

void X11Backend::Dispatch() {
  while (!display_lost_ && XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type == MappingNotify) {
      // The keyboard map changed (another layout): keys are read with the new one.
      XRefreshKeyboardMapping(&e.xmapping);
      continue;
    }
    // The input method sees every event first; what it takes (the keys of
    // a composition) goes no further.
    if (XFilterEvent(&e, 0))
      continue;
    if (!menus_.empty() && HandleMenuEvent(&e))
      continue;
    HWND hwnd = nullptr;
    XIC ic = nullptr;
    {
      MutexLock lock(&mutex_);
      for (auto& [h, w] : windows_)
        if (w.xid == e.xany.window) {
          hwnd = h;
          ic = w.ic.get();
        }
    }
    if (!hwnd) {
      if (e.xany.window == RootWindow(display_, screen_))
        OnRootEvent(&e);
      continue;
    }
    switch (e.type) {
      case Expose:
        if (e.xexpose.count == 0)
          InvalidateRect(hwnd, nullptr, false);
        break;
      case ButtonPress:
      case ButtonRelease: {
        const bool down = e.type == ButtonPress;
        const LPARAM at = PointParam(e.xbutton.x, e.xbutton.y);
        if (down && (e.xbutton.button == 1 || e.xbutton.button == 3))
          TakeFocusWithoutWindowManager(e.xbutton.window, e.xbutton.time);
        switch (e.xbutton.button) {
          case 1:
            if (down)
              OnLeftPress(hwnd, e.xbutton.x, e.xbutton.y, e.xbutton.x_root, e.xbutton.y_root);
            else if (move_.hwnd)
              move_ = {};  // the move ends with the release
            else
              PostWindowMessage(hwnd, WM_LBUTTONUP, 0, at);
            break;
          case 3:
            PostWindowMessage(hwnd, down ? WM_RBUTTONDOWN : WM_RBUTTONUP, down ? 2 : 0, at);
            break;
          case 4:
          case 5:
          case 6:
          case 7:
            if (down) {
              const int16_t delta = (e.xbutton.button % 2 == 0) ? 120 : -120;
              const uint32_t msg = e.xbutton.button <= 5 ? WM_MOUSEWHEEL : WM_MOUSEHWHEEL;
              const int16_t d = msg == WM_MOUSEHWHEEL ? static_cast<int16_t>(-delta) : delta;
              PostWindowMessage(hwnd, msg, static_cast<WPARAM>(static_cast<uint16_t>(d)) << 16,
                                PointParam(e.xbutton.x_root, e.xbutton.y_root));
            }
            break;
          default:
            break;
        }
        break;
      }
      case MotionNotify:
        if (move_.hwnd == hwnd) {
          const RECT& r = move_.start;
          MoveWindow(hwnd, r.left + e.xmotion.x_root - move_.x_root,
                     r.top + e.xmotion.y_root - move_.y_root, r.right - r.left, r.bottom - r.top,
                     false);
          break;
        }
        PostWindowMessage(hwnd, WM_MOUSEMOVE, 0, PointParam(e.xmotion.x, e.xmotion.y));
        break;
      case LeaveNotify:
        PostWindowMessage(hwnd, WM_MOUSELEAVE, 0, 0);
        break;
      case KeyPress:
        OnKeyPress(hwnd, &e, ic);
        break;
      case FocusIn:
        if (ic)
          XSetICFocus(ic);
        break;
      case FocusOut:
        if (ic)
          XUnsetICFocus(ic);
        break;
      case ClientMessage:
        if (static_cast<unsigned long>(e.xclient.data.l[0]) == wm_delete_)
          PostWindowMessage(hwnd, WM_CLOSE, 0, 0);
        break;
      default:
        break;
    }
  }
}

void X11Backend::OnKeyPress(HWND hwnd, void* event, XIC ic) {
  XKeyEvent& key = static_cast<XEvent*>(event)->xkey;
  KeySym sym = 0;
  std::string text;
  if (ic) {
    // A finished composition may be longer than one key's text.
    std::vector<char> buffer(64);
    Status status = 0;
    int n =
        Xutf8LookupString(ic, &key, buffer.data(), static_cast<int>(buffer.size()), &sym, &status);
    if (status == XBufferOverflow) {
      buffer.resize(static_cast<size_t>(n) + 1);
      n = Xutf8LookupString(ic, &key, buffer.data(), static_cast<int>(buffer.size()), &sym,
                            &status);
    }
    if (status == XLookupChars || status == XLookupBoth)
      text.assign(buffer.data(), static_cast<size_t>(std::max(n, 0)));
    if (status != XLookupKeySym && status != XLookupBoth)
      sym = 0;
  } else {
    // No input method on this display: the key's own symbol.
    char buffer[32] = {};
    XLookupString(&key, buffer, sizeof(buffer) - 1, &sym, nullptr);
    char utf8[8] = {};
    if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), utf8, sizeof(utf8)) > 0)
      text = utf8;
  }
  if (const uint32_t vk = VirtualKey(sym))
    PostWindowMessage(hwnd, WM_KEYDOWN, vk, 0);
  // No text with Control held (shortcuts, not typing).
  if (!(key.state & ControlMask))
    PostText(hwnd, text);
}

void X11Backend::OnRaised(HWND hwnd) {
  MutexLock lock(&mutex_);
  auto it = windows_.find(hwnd);
  if (it == windows_.end() || !it->second.mapped)
    return;
  XRaiseWindow(display_, it->second.xid);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = it->second.xid;
  e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // from an application
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, RootWindow(display_, screen_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  // Without a window manager nobody acts on the request: the window takes
  // the keyboard itself, as the foreground window does.
  TakeFocusWithoutWindowManager(it->second.xid, CurrentTime);
  XFlush(display_);
}

// ---- menus ----------------------------------------------------------------------------

bool X11Backend::CursorPos(POINT* point) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display_, RootWindow(display_, screen_), &root, &child, &x, &y, &wx, &wy,
                     &mask))
    return false;
  *point = POINT{x, y};
  return true;
}

void X11Backend::ShowMenu(HMENU menu, int x, int y, HWND) {
  CloseMenuLevels(0);
  menu_look_ = CurrentMenuLook();
  OpenMenuLevel(menu, x, y);
  if (menus_.empty())
    return;
  // Presses outside the menus come to us too, to close them.
  XSync(display_, False);
  const unsigned long xid = menus_[0].xid;
  XGrabPointer(display_, xid, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
               GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
  XGrabKeyboard(display_, xid, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XFlush(display_);
}

void X11Backend::HideMenu() {
  CloseMenuLevels(0);
}

void X11Backend::OpenMenuLevel(HMENU menu, int x, int y) {
  MenuWin m;
  m.menu = menu;
  m.view = std::make_unique<MenuView>(menu, menu_look_);
  const int w = m.view->width(), h = m.view->height();
  const int screen_w = DisplayWidth(display_, screen_), screen_h = DisplayHeight(display_, screen_);
  // On the screen: shifted left, or opened upwards, where it would leave it.
  if (!menus_.empty() && x + w > screen_w)
    x = menus_.back().x - w + 3;
  x = std::max(0, std::min(x, screen_w - w));
  if (y + h > screen_h)
    y = menus_.empty() ? y - h : screen_h - h;
  y = std::max(0, y);
  m.x = x;
  m.y = y;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.save_under = True;
  attrs.background_pixel = WhitePixel(display_, screen_);
  attrs.event_mask =
      ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
  m.xid = XCreateWindow(display_, RootWindow(display_, screen_), x, y, w, h, 0, CopyFromParent,
                        InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWSaveUnder | CWBackPixel | CWEventMask, &attrs);
  m.window = XWindow(display_, m.xid);
  m.picture = std::make_unique<gfx::Surface>(m.view->Picture(-1));
  XMapRaised(display_, m.xid);
  menus_.push_back(std::move(m));
  XFlush(display_);
}

void X11Backend::CloseMenuLevels(size_t keep) {
  if (menus_.size() <= keep)
    return;
  if (keep == 0) {
    XUngrabPointer(display_, CurrentTime);
    XUngrabKeyboard(display_, CurrentTime);
  }
  while (menus_.size() > keep)
    menus_.pop_back();  // its window goes with it
  XFlush(display_);
}

void X11Backend::PaintMenu(MenuWin& m) {
  m.picture = std::make_unique<gfx::Surface>(m.view->Picture(m.hot));
  PutSurface(m.xid, *m.picture);
}

int X11Backend::MenuLevelAt(int x_root, int y_root) const {
  for (size_t i = menus_.size(); i-- > 0;) {
    const MenuWin& m = menus_[i];
    if (x_root >= m.x && x_root < m.x + m.view->width() && y_root >= m.y &&
        y_root < m.y + m.view->height())
      return static_cast<int>(i);
  }
  return -1;
}

void X11Backend::SetMenuHot(size_t level, int index) {
  MenuWin& m = menus_[level];
  if (m.hot == index)
    return;
  // Another item of this menu closes what was opened from it.
  CloseMenuLevels(level + 1);
  m.hot = index;
  PaintMenu(m);
  if (index >= 0 && m.view->Selectable(index) &&
      (m.view->items()[static_cast<size_t>(index)].flags & MF_POPUP)) {
    const gfx::Rect r = m.view->ItemRect(index);
    OpenMenuLevel(m.view->items()[static_cast<size_t>(index)].submenu, m.x + m.view->width() - 3,
                  m.y + r.top - 3);
  }
}

void X11Backend::ActivateMenuItem(size_t level) {
  MenuWin& m = menus_[level];
  if (!m.view->Selectable(m.hot))
    return;
  const MenuItem& item = m.view->items()[static_cast<size_t>(m.hot)];
  if (item.flags & MF_POPUP) {
    if (menus_.size() == level + 1) {
      const int hot = m.hot;
      m.hot = -1;
      SetMenuHot(level, hot);
    }
    if (menus_.size() > level + 1) {
      MenuWin& sub = menus_[level + 1];
      sub.hot = sub.view->NextSelectable(-1, true);
      PaintMenu(sub);
    }
    return;
  }
  const uintptr_t id = item.id;
  PickMenuItem(id);  // hides the menus and tells the owner
}

bool X11Backend::HandleMenuEvent(const void* event) {
  const XEvent& e = *static_cast<const XEvent*>(event);
  auto ours = [&](unsigned long xid) {
    for (const MenuWin& m : menus_)
      if (m.xid == xid)
        return true;
    return false;
  };
  if (!ours(e.xany.window))
    return false;
  switch (e.type) {
    case Expose:
      for (MenuWin& m : menus_)
        if (m.xid == e.xexpose.window && e.xexpose.count == 0)
          PutSurface(m.xid, *m.picture);
      break;
    case MotionNotify: {
      const int level = MenuLevelAt(e.xmotion.x_root, e.xmotion.y_root);
      if (level < 0)
        break;
      const MenuWin& m = menus_[static_cast<size_t>(level)];
      const int index = m.view->ItemAt(e.xmotion.x_root - m.x, e.xmotion.y_root - m.y);
      // A separator or the border keeps the open submenu.
      if (index >= 0 && m.view->Selectable(index))
        SetMenuHot(static_cast<size_t>(level), index);
      break;
    }
    case ButtonPress:
      if (MenuLevelAt(e.xbutton.x_root, e.xbutton.y_root) < 0)
        DismissMenu();  // a press outside every menu closes them
      break;
    case ButtonRelease: {
      const int level = MenuLevelAt(e.xbutton.x_root, e.xbutton.y_root);
      if (level < 0 || (e.xbutton.button != 1 && e.xbutton.button != 3))
        break;
      MenuWin& m = menus_[static_cast<size_t>(level)];
      const int index = m.view->ItemAt(e.xbutton.x_root - m.x, e.xbutton.y_root - m.y);
      if (index < 0 || !m.view->Selectable(index))
        break;
      SetMenuHot(static_cast<size_t>(level), index);
      ActivateMenuItem(static_cast<size_t>(level));
      break;
    }
    case KeyPress: {
      const KeySym sym = XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0);
      const size_t last = menus_.size() - 1;
      MenuWin& m = menus_[last];
      switch (sym) {
        case XK_Escape:
          if (last == 0)
            DismissMenu();
          else
            CloseMenuLevels(last);
          break;
        case XK_Left:
          if (last > 0)
            CloseMenuLevels(last);
          break;
        case XK_Up:
        case XK_Down:
          if (const int next = m.view->NextSelectable(m.hot, sym == XK_Down); next >= 0) {
            CloseMenuLevels(last + 1);
            m.hot = next;
            PaintMenu(m);
          }
          break;
        case XK_Right:
        case XK_Return:
        case XK_KP_Enter:
        case XK_space:
          if (m.hot >= 0 &&
              (sym != XK_Right || (m.view->items()[static_cast<size_t>(m.hot)].flags & MF_POPUP)))
            ActivateMenuItem(last);
          break;
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
  return true;
}

std::optional<RECT> X11Backend::MenuItemScreenRect(uintptr_t id) const {
  for (const MenuWin& m : menus_)
    for (size_t i = 0; i < m.view->items().size(); ++i) {
      const MenuItem& item = m.view->items()[i];
      if (!(item.flags & (MF_POPUP | MF_SEPARATOR)) && item.id == id) {
        const gfx::Rect r = m.view->ItemRect(static_cast<int>(i));
        return RECT{m.x + r.left, m.y + r.top, m.x + r.right, m.y + r.bottom};
      }
    }
  return std::nullopt;
}

std::optional<RECT> X11Backend::SubmenuItemScreenRect(const std::u16string& text) const {
  for (const MenuWin& m : menus_)
    for (size_t i = 0; i < m.view->items().size(); ++i) {
      const MenuItem& item = m.view->items()[i];
      if ((item.flags & MF_POPUP) && item.text == text) {
        const gfx::Rect r = m.view->ItemRect(static_cast<int>(i));
        return RECT{m.x + r.left, m.y + r.top, m.x + r.right, m.y + r.bottom};
      }
    }
  return std::nullopt;
}

std::optional<gfx::Surface> X11Backend::MenuScreenshot(size_t level) const {
  return level < menus_.size() ? ScreenshotOf(menus_[level].xid) : std::nullopt;
}

const gfx::Surface* X11Backend::MenuPicture(size_t level) const {
  return level < menus_.size() ? menus_[level].picture.get() : nullptr;
}

}  // namespace vesk::platform

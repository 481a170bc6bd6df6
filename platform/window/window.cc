#include "platform/window/window.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>

#include "platform/base/last_error.h"
#include "platform/base/mutex.h"
#include "platform/base/process_info.h"
#include "platform/window/message_queues.h"

namespace vesk::platform {
namespace {

constexpr uint32_t kErrorInvalidWindowHandle = 1400;
constexpr uint32_t kErrorCannotFindWndClass = 1407;
constexpr uint32_t kErrorClassAlreadyExists = 1410;

struct WindowClass {
  WNDCLASSEX wc;
  std::u16string name;
};

struct Window {
  HWND hwnd = nullptr;
  uint32_t thread_id = 0;
  WNDPROC proc = nullptr;
  WindowState state;
  intptr_t user_data = 0;
  bool iconic = false;
  bool destroying = false;
  bool invalid = false;
  bool erase = false;
  RECT invalid_rect;
};

// Class names compare without regard to case, as on Win32.
std::u16string FoldCase(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z')
      c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

RECT Union(const RECT& a, const RECT& b) {
  if (a.right <= a.left || a.bottom <= a.top)
    return b;
  if (b.right <= b.left || b.bottom <= b.top)
    return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

// No frame: popups and children have their whole area as client area.
RECT ClientArea(const Window& w) {
  return RECT{0, 0, w.state.rect.right - w.state.rect.left, w.state.rect.bottom - w.state.rect.top};
}

LPARAM MakeLParam(int32_t lo, int32_t hi) {
  return static_cast<LPARAM>(static_cast<uint32_t>(static_cast<uint16_t>(lo)) |
                             (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
}

// All windows and classes of the process. Window procedures are always called
// with the lock released, so they may call back into the layer.
class WindowCore {
 public:
  static WindowCore& Get() {
    static WindowCore* core = new WindowCore;
    return *core;
  }

  uint32_t WindowThread(HWND hwnd) {
    MutexLock lock(&mutex);
    Window* w = FindLocked(hwnd);
    return w ? w->thread_id : 0;
  }

  LRESULT CallWindowProcedure(HWND hwnd, uint32_t message, WPARAM wp, LPARAM lp) {
    WNDPROC proc = nullptr;
    {
      MutexLock lock(&mutex);
      if (Window* w = FindLocked(hwnd))
        proc = w->proc;
    }
    return proc ? proc(hwnd, message, wp, lp) : 0;
  }

  Window* FindLocked(HWND hwnd) RTC_REQUIRES(mutex) {
    auto it = windows.find(hwnd);
    return it == windows.end() ? nullptr : it->second.get();
  }

  WindowBackend* backend() {
    MutexLock lock(&backend_mutex);
    if (!backend_)
      backend_ = std::make_unique<HeadlessBackend>();
    return backend_.get();
  }
  void SetBackend(std::unique_ptr<WindowBackend> b) {
    MutexLock lock(&backend_mutex);
    backend_ = std::move(b);
  }

  Mutex mutex;
  std::map<std::u16string, WindowClass> classes RTC_GUARDED_BY(mutex);    // by folded name
  std::map<HWND, std::unique_ptr<Window>> windows RTC_GUARDED_BY(mutex);  // in creation order
  uintptr_t next_handle RTC_GUARDED_BY(mutex) = 0x10010;

 private:
  Mutex backend_mutex;
  std::unique_ptr<WindowBackend> backend_ RTC_GUARDED_BY(backend_mutex);
};

WindowCore& core() {
  return WindowCore::Get();
}

// Constant-initialised, so it may be installed before main.
std::atomic<MessageQueues*> message_queues{nullptr};

// Runs `f` on the window under the lock; false (last error 1400) when the
// handle names no window.
template <class F>
bool WithWindow(HWND hwnd, F&& f) {
  MutexLock lock(&core().mutex);
  Window* w = core().FindLocked(hwnd);
  if (!w) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  f(*w);
  return true;
}

void NotifyChanged(HWND hwnd) {
  WindowState state;
  if (!WithWindow(hwnd, [&](Window& w) { state = w.state; }))
    return;
  core().backend()->OnChanged(hwnd, state);
}

// Messages the layer sends itself (WM_SHOWWINDOW, WM_MOVE, ...) run on the
// window's own thread, also when another thread made the change.
LRESULT Send(HWND hwnd, uint32_t message, WPARAM wp, LPARAM lp) {
  MessageQueues* queues = message_queues.load();
  return queues ? queues->Send(hwnd, message, wp, lp) : 0;
}

void RequestPaint(HWND hwnd) {
  if (MessageQueues* queues = message_queues.load())
    queues->RequestPaint(hwnd);
}

void CancelPaint(HWND hwnd) {
  if (MessageQueues* queues = message_queues.load())
    queues->CancelPaint(hwnd);
}

}  // namespace

void SetMessageQueues(MessageQueues* queues) {
  message_queues.store(queues);
}

uint32_t WindowThreadId(HWND hwnd) {
  return core().WindowThread(hwnd);
}

LRESULT CallWindowProcedure(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  return core().CallWindowProcedure(hwnd, message, w, l);
}

ATOM RegisterClassEx(const WNDCLASSEX* wc) {
  if (!wc || !wc->lpfnWndProc || !wc->lpszClassName || !*wc->lpszClassName) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  WindowCore& c = core();
  MutexLock lock(&c.mutex);
  std::u16string key = FoldCase(wc->lpszClassName);
  if (c.classes.count(key)) {
    SetLastError(kErrorClassAlreadyExists);
    return 0;
  }
  WindowClass& cls = c.classes[key];
  cls.wc = *wc;
  cls.name = wc->lpszClassName;
  cls.wc.lpszClassName = cls.name.c_str();
  cls.wc.lpszMenuName = nullptr;
  return static_cast<ATOM>(0xC000 + c.classes.size());
}

bool UnregisterClass(const char16_t* class_name, void*) {
  if (!class_name)
    return false;
  MutexLock lock(&core().mutex);
  return core().classes.erase(FoldCase(class_name)) > 0;
}

bool GetClassInfoEx(void*, const char16_t* class_name, WNDCLASSEX* out) {
  if (!class_name)
    return false;
  MutexLock lock(&core().mutex);
  auto it = core().classes.find(FoldCase(class_name));
  if (it == core().classes.end()) {
    SetLastError(kErrorCannotFindWndClass);
    return false;
  }
  if (out)
    *out = it->second.wc;
  return true;
}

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
                    void* param) {
  WindowCore& c = core();
  // The creating thread's queue carries the window's messages from now on.
  if (MessageQueues* queues = message_queues.load())
    queues->AttachCurrentThread();
  HWND hwnd = nullptr;
  WindowState state;
  {
    MutexLock lock(&c.mutex);
    auto cls = class_name ? c.classes.find(FoldCase(class_name)) : c.classes.end();
    if (cls == c.classes.end()) {
      SetLastError(kErrorCannotFindWndClass);
      return nullptr;
    }
    if (parent && !c.FindLocked(parent)) {
      SetLastError(kErrorInvalidWindowHandle);
      return nullptr;
    }
    if (x == CW_USEDEFAULT)
      x = 0;
    if (y == CW_USEDEFAULT)
      y = 0;
    if (width == CW_USEDEFAULT || width < 0)
      width = 0;
    if (height == CW_USEDEFAULT || height < 0)
      height = 0;
    hwnd = reinterpret_cast<HWND>(c.next_handle);
    c.next_handle += 4;
    auto w = std::make_unique<Window>();
    w->hwnd = hwnd;
    w->thread_id = CurrentThreadId();
    w->proc = cls->second.wc.lpfnWndProc;
    w->state.class_name = cls->second.name;
    w->state.title = window_name ? window_name : u"";
    w->state.style = style & ~WS_VISIBLE;
    w->state.ex_style = ex_style;
    w->state.rect = RECT{x, y, x + width, y + height};
    w->state.parent = parent;
    state = w->state;
    c.windows.emplace(hwnd, std::move(w));
  }
  c.backend()->OnCreated(hwnd, state);

  CREATESTRUCT cs{param, instance, menu,  parent,      height,     width,
                  y,     x,        style, window_name, class_name, ex_style};
  if (!Send(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  if (!IsWindow(hwnd))
    return nullptr;
  if (Send(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  if (!IsWindow(hwnd))
    return nullptr;
  if (style & WS_VISIBLE)
    ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

bool DestroyWindow(HWND hwnd) {
  WindowCore& c = core();
  std::vector<HWND> owned;
  {
    MutexLock lock(&c.mutex);
    Window* w = c.FindLocked(hwnd);
    if (!w || w->destroying) {
      SetLastError(kErrorInvalidWindowHandle);
      return false;
    }
    if (w->thread_id != CurrentThreadId()) {
      SetLastError(kErrorAccessDenied);
      return false;
    }
    w->destroying = true;
    for (auto& [h, other] : c.windows) {
      if (other->state.parent == hwnd && !other->destroying)
        owned.push_back(h);
    }
  }
  if (IsWindowVisible(hwnd))
    ShowWindow(hwnd, SW_HIDE);
  Send(hwnd, WM_DESTROY, 0, 0);
  for (HWND child : owned)
    DestroyWindow(child);
  Send(hwnd, WM_NCDESTROY, 0, 0);
  if (MessageQueues* queues = message_queues.load())
    queues->KillTimers(hwnd);
  CancelPaint(hwnd);
  {
    MutexLock lock(&c.mutex);
    c.windows.erase(hwnd);
  }
  c.backend()->OnDestroyed(hwnd);
  return true;
}

bool IsWindow(HWND hwnd) {
  MutexLock lock(&core().mutex);
  return core().FindLocked(hwnd) != nullptr;
}

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  return proc ? proc(hwnd, message, w, l) : 0;
}

LRESULT DefWindowProc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_NCCREATE:
      return 1;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_NCHITTEST:
      return HTCLIENT;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_SETTEXT:
      return SetWindowText(hwnd, reinterpret_cast<const char16_t*>(l)) ? 1 : 0;
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(GetWindowText(hwnd).size());
    case WM_GETTEXT: {
      auto* buffer = reinterpret_cast<char16_t*>(l);
      if (!buffer || w == 0)
        return 0;
      std::u16string text = GetWindowText(hwnd);
      size_t n = std::min<size_t>(text.size(), w - 1);
      std::copy_n(text.data(), n, buffer);
      buffer[n] = u'\0';
      return static_cast<LRESULT>(n);
    }
    default:
      return 0;
  }
}

bool ShowWindow(HWND hwnd, int command) {
  bool was_visible = false;
  bool visible = false;
  if (!WithWindow(hwnd, [&](Window& w) {
        was_visible = w.state.visible;
        visible = command != SW_HIDE;
        w.iconic = command == SW_MINIMIZE || command == SW_SHOWMINIMIZED;
        if (command == SW_RESTORE || command == SW_SHOWNORMAL)
          w.iconic = false;
        w.state.visible = visible;
        if (visible)
          w.state.style |= WS_VISIBLE;
        else
          w.state.style &= ~WS_VISIBLE;
      })) {
    return false;
  }
  if (visible != was_visible) {
    Send(hwnd, WM_SHOWWINDOW, visible ? 1 : 0, 0);
    NotifyChanged(hwnd);
    if (visible)
      InvalidateRect(hwnd, nullptr, true);
  }
  return was_visible;
}

bool IsWindowVisible(HWND hwnd) {
  bool visible = false;
  WithWindow(hwnd, [&](Window& w) { visible = w.state.visible; });
  return visible;
}

bool IsIconic(HWND hwnd) {
  bool iconic = false;
  WithWindow(hwnd, [&](Window& w) { iconic = w.iconic; });
  return iconic;
}

namespace {
// The window's top-left corner on the screen (child windows are placed in
// their parent's client area).
POINT ScreenOrigin(HWND hwnd) {
  POINT origin;
  MutexLock lock(&core().mutex);
  for (Window* w = core().FindLocked(hwnd); w; w = core().FindLocked(w->state.parent)) {
    origin.x += w->state.rect.left;
    origin.y += w->state.rect.top;
    if (!(w->state.style & WS_CHILD))
      break;
  }
  return origin;
}
}  // namespace

bool GetWindowRect(HWND hwnd, RECT* rect) {
  if (!rect)
    return false;
  RECT r;
  bool child = false;
  if (!WithWindow(hwnd, [&](Window& w) {
        r = w.state.rect;
        child = (w.state.style & WS_CHILD) != 0;
      })) {
    return false;
  }
  if (child) {
    POINT o = ScreenOrigin(hwnd);
    r = RECT{o.x, o.y, o.x + (r.right - r.left), o.y + (r.bottom - r.top)};
  }
  *rect = r;
  return true;
}

bool GetClientRect(HWND hwnd, RECT* rect) {
  if (!rect)
    return false;
  return WithWindow(hwnd, [&](Window& w) { *rect = ClientArea(w); });
}

bool MoveWindow(HWND hwnd, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint) {
  bool moved = false, sized = false;
  if (!WithWindow(hwnd, [&](Window& w) {
        RECT& r = w.state.rect;
        moved = r.left != x || r.top != y;
        sized = (r.right - r.left) != width || (r.bottom - r.top) != height;
        r = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
      })) {
    return false;
  }
  if (moved || sized) {
    NotifyChanged(hwnd);
    if (moved)
      Send(hwnd, WM_MOVE, 0, MakeLParam(x, y));
    if (sized)
      Send(hwnd, WM_SIZE, 0, MakeLParam(width, height));
  }
  if (repaint)
    InvalidateRect(hwnd, nullptr, true);
  return true;
}

bool ScreenToClient(HWND hwnd, POINT* point) {
  if (!point || !IsWindow(hwnd))
    return false;
  POINT o = ScreenOrigin(hwnd);
  point->x -= o.x;
  point->y -= o.y;
  return true;
}

bool ClientToScreen(HWND hwnd, POINT* point) {
  if (!point || !IsWindow(hwnd))
    return false;
  POINT o = ScreenOrigin(hwnd);
  point->x += o.x;
  point->y += o.y;
  return true;
}

HWND GetParent(HWND hwnd) {
  HWND parent = nullptr;
  WithWindow(hwnd, [&](Window& w) { parent = w.state.parent; });
  return parent;
}

bool SetWindowPos(HWND hwnd,
                  HWND insert_after,
                  int32_t x,
                  int32_t y,
                  int32_t cx,
                  int32_t cy,
                  uint32_t flags) {
  RECT r;
  if (!GetWindowRect(hwnd, &r))
    return false;
  if (!(flags & SWP_NOZORDER) && (insert_after == HWND_TOPMOST || insert_after == HWND_NOTOPMOST)) {
    const intptr_t ex = GetWindowLongPtr(hwnd, GWL_EXSTYLE);
    SetWindowLongPtr(hwnd, GWL_EXSTYLE,
                     insert_after == HWND_TOPMOST ? (ex | WS_EX_TOPMOST) : (ex & ~WS_EX_TOPMOST));
  }
  if ((flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE)) {
    RECT current;
    WithWindow(hwnd, [&](Window& w) { current = w.state.rect; });
    const int32_t nx = (flags & SWP_NOMOVE) ? current.left : x;
    const int32_t ny = (flags & SWP_NOMOVE) ? current.top : y;
    const int32_t ncx = (flags & SWP_NOSIZE) ? current.right - current.left : cx;
    const int32_t ncy = (flags & SWP_NOSIZE) ? current.bottom - current.top : cy;
    MoveWindow(hwnd, nx, ny, ncx, ncy, true);
  }
  if (flags & SWP_SHOWWINDOW)
    ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW)
    ShowWindow(hwnd, SW_HIDE);
  return true;
}

namespace {
// Focus, foreground and capture windows of the process.
struct InputState {
  Mutex mutex;
  HWND focus RTC_GUARDED_BY(mutex) = nullptr;
  HWND foreground RTC_GUARDED_BY(mutex) = nullptr;
  HWND capture RTC_GUARDED_BY(mutex) = nullptr;
};
InputState& input() {
  static InputState* state = new InputState;
  return *state;
}
// A state window that no longer exists reads as none.
HWND Live(HWND hwnd) {
  return IsWindow(hwnd) ? hwnd : nullptr;
}
HWND ReadInput(HWND InputState::*field) {
  HWND hwnd;
  {
    MutexLock lock(&input().mutex);
    hwnd = input().*field;
  }
  return Live(hwnd);
}
}  // namespace

HWND SetFocus(HWND hwnd) {
  if (hwnd && !IsWindow(hwnd))
    return nullptr;
  HWND old;
  {
    MutexLock lock(&input().mutex);
    old = input().focus;
    input().focus = hwnd;
  }
  old = Live(old);
  if (old == hwnd)
    return old;
  if (old)
    Send(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
  if (hwnd)
    Send(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetFocus() {
  return ReadInput(&InputState::focus);
}

bool SetForegroundWindow(HWND hwnd) {
  if (!IsWindow(hwnd))
    return false;
  {
    MutexLock lock(&input().mutex);
    input().foreground = hwnd;
  }
  NotifyChanged(hwnd);
  core().backend()->OnRaised(hwnd);
  return true;
}

HWND GetForegroundWindow() {
  return ReadInput(&InputState::foreground);
}

bool BringWindowToTop(HWND hwnd) {
  if (!IsWindow(hwnd))
    return false;
  NotifyChanged(hwnd);
  core().backend()->OnRaised(hwnd);
  return true;
}

bool AttachThreadInput(uint32_t, uint32_t, bool) {
  return true;
}

HWND SetCapture(HWND hwnd) {
  if (hwnd && !IsWindow(hwnd))
    return nullptr;
  MutexLock lock(&input().mutex);
  HWND old = input().capture;
  input().capture = hwnd;
  return old;
}

bool ReleaseCapture() {
  MutexLock lock(&input().mutex);
  input().capture = nullptr;
  return true;
}

HWND GetCapture() {
  return ReadInput(&InputState::capture);
}

int32_t MulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0)
    return -1;
  const int64_t product = static_cast<int64_t>(a) * b;
  const int64_t divisor = c;
  const bool negative = (product < 0) != (divisor < 0);
  // Half the divisor added to the magnitude rounds half away from zero.
  const int64_t q = (std::llabs(product) + std::llabs(divisor) / 2) / std::llabs(divisor);
  const int64_t result = negative ? -q : q;
  if (result > INT32_MAX || result < INT32_MIN)
    return -1;
  return static_cast<int32_t>(result);
}

intptr_t GetWindowLongPtr(HWND hwnd, int index) {
  intptr_t value = 0;
  WithWindow(hwnd, [&](Window& w) {
    switch (index) {
      case GWLP_USERDATA:
        value = w.user_data;
        break;
      case GWL_STYLE:
        value = static_cast<intptr_t>(w.state.style);
        break;
      case GWL_EXSTYLE:
        value = static_cast<intptr_t>(w.state.ex_style);
        break;
      default:
        SetLastError(kErrorInvalidParameter);
    }
  });
  return value;
}

intptr_t SetWindowLongPtr(HWND hwnd, int index, intptr_t value) {
  intptr_t previous = 0;
  bool changed_state = false;
  WithWindow(hwnd, [&](Window& w) {
    switch (index) {
      case GWLP_USERDATA:
        previous = w.user_data;
        w.user_data = value;
        break;
      case GWL_STYLE:
        previous = static_cast<intptr_t>(w.state.style);
        w.state.style = static_cast<uint32_t>(value);
        changed_state = true;
        break;
      case GWL_EXSTYLE:
        previous = static_cast<intptr_t>(w.state.ex_style);
        w.state.ex_style = static_cast<uint32_t>(value);
        changed_state = true;
        break;
      default:
        SetLastError(kErrorInvalidParameter);
    }
  });
  if (changed_state)
    NotifyChanged(hwnd);
  return previous;
}

bool SetWindowText(HWND hwnd, const char16_t* text) {
  if (!WithWindow(hwnd, [&](Window& w) { w.state.title = text ? text : u""; }))
    return false;
  NotifyChanged(hwnd);
  return true;
}

std::u16string GetWindowText(HWND hwnd) {
  std::u16string title;
  WithWindow(hwnd, [&](Window& w) { title = w.state.title; });
  return title;
}

HWND FindWindow(const char16_t* class_name, const char16_t* window_name) {
  MutexLock lock(&core().mutex);
  const std::u16string folded = class_name ? FoldCase(class_name) : u"";
  for (auto& [hwnd, w] : core().windows) {
    if (w->destroying || (w->state.style & WS_CHILD))
      continue;
    if (class_name && FoldCase(w->state.class_name) != folded)
      continue;
    if (window_name && w->state.title != window_name)
      continue;
    return hwnd;
  }
  return nullptr;
}

bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase) {
  if (!hwnd)
    return false;
  bool visible = false;
  if (!WithWindow(hwnd, [&](Window& w) {
        const RECT all = ClientArea(w);
        RECT r = rect ? *rect : all;
        w.invalid_rect = w.invalid ? Union(w.invalid_rect, r) : r;
        w.invalid = true;
        w.erase = w.erase || erase;
        visible = w.state.visible;
      })) {
    return false;
  }
  // A hidden window keeps its invalid region and is painted when shown.
  if (visible)
    RequestPaint(hwnd);
  return true;
}

bool ValidateRect(HWND hwnd, const RECT*) {
  if (!WithWindow(hwnd, [&](Window& w) {
        w.invalid = false;
        w.erase = false;
      })) {
    return false;
  }
  CancelPaint(hwnd);
  return true;
}

bool UpdateWindow(HWND hwnd) {
  bool invalid = false;
  bool visible = false;
  if (!WithWindow(hwnd, [&](Window& w) {
        invalid = w.invalid;
        visible = w.state.visible;
      })) {
    return false;
  }
  if (invalid && visible) {
    CancelPaint(hwnd);
    Send(hwnd, WM_PAINT, 0, 0);
  }
  return true;
}

void* BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (!ps)
    return nullptr;
  *ps = PAINTSTRUCT{};
  if (!WithWindow(hwnd, [&](Window& w) {
        const RECT all = ClientArea(w);
        ps->rcPaint = w.invalid ? w.invalid_rect : all;
        ps->fErase = w.erase;
        w.invalid = false;
        w.erase = false;
      })) {
    return nullptr;
  }
  CancelPaint(hwnd);
  ps->hdc = core().backend()->BeginPaint(hwnd, ps->rcPaint);
  if (ps->fErase) {
    // Like Win32: an answer of 0 leaves the erase to be done by the painter.
    ps->fErase = Send(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(ps->hdc), 0) == 0;
  }
  return ps->hdc;
}

bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (!ps || !IsWindow(hwnd))
    return false;
  core().backend()->EndPaint(hwnd, ps->hdc);
  return true;
}

bool GetUpdateRect(HWND hwnd, RECT* rect, bool) {
  bool invalid = false;
  WithWindow(hwnd, [&](Window& w) {
    invalid = w.invalid;
    if (rect)
      *rect = w.invalid ? w.invalid_rect : RECT{};
  });
  return invalid;
}

std::vector<MonitorInfo> GetMonitors() {
  return core().backend()->Monitors();
}

bool EnumDisplayMonitors(void* hdc, const RECT*, MONITORENUMPROC proc, LPARAM data) {
  if (!proc)
    return false;
  std::vector<MonitorInfo> monitors = GetMonitors();
  for (size_t i = 0; i < monitors.size(); ++i) {
    RECT r = monitors[i].rcMonitor;
    if (!proc(static_cast<HMONITOR>(i + 1), hdc, &r, data))
      break;
  }
  return true;
}

bool GetMonitorInfo(HMONITOR monitor, MonitorInfo* info) {
  std::vector<MonitorInfo> monitors = GetMonitors();
  if (!info || monitor == 0 || monitor > monitors.size())
    return false;
  *info = monitors[monitor - 1];
  return true;
}

RECT PrimaryMonitorRect() {
  std::vector<MonitorInfo> monitors = GetMonitors();
  for (const MonitorInfo& m : monitors) {
    if (m.dwFlags & MONITORINFOF_PRIMARY)
      return m.rcMonitor;
  }
  return monitors.empty() ? RECT{} : monitors.front().rcMonitor;
}

POINT CenterOnPrimaryMonitor(int32_t width, int32_t height) {
  RECT p = PrimaryMonitorRect();
  // Integer division truncates toward zero, also for a window larger than the monitor.
  return POINT{p.left + ((p.right - p.left) - width) / 2,
               p.top + ((p.bottom - p.top) - height) / 2};
}

bool PostToWindowTitled(const char16_t* title, uint32_t message, WPARAM w, LPARAM l) {
  HWND hwnd = FindWindow(nullptr, title);
  MessageQueues* queues = message_queues.load();
  return hwnd && queues && queues->Post(hwnd, message, w, l);
}

bool PostWindowMessage(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  MessageQueues* queues = message_queues.load();
  return IsWindow(hwnd) && queues && queues->Post(hwnd, message, w, l);
}

LRESULT SendWindowMessage(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  return IsWindow(hwnd) ? Send(hwnd, message, w, l) : 0;
}

HeadlessBackend::HeadlessBackend() {
  MonitorInfo primary;
  primary.rcMonitor = RECT{0, 0, 1920, 1080};
  primary.rcWork = primary.rcMonitor;
  primary.dwFlags = MONITORINFOF_PRIMARY;
  monitors_.push_back(primary);
}

void HeadlessBackend::SetMonitors(std::vector<MonitorInfo> monitors) {
  MutexLock lock(&mutex_);
  monitors_ = std::move(monitors);
}

std::vector<MonitorInfo> HeadlessBackend::Monitors() {
  MutexLock lock(&mutex_);
  return monitors_;
}

void SetWindowBackend(std::unique_ptr<WindowBackend> backend) {
  core().SetBackend(backend ? std::move(backend) : std::make_unique<HeadlessBackend>());
}

WindowBackend* GetWindowBackend() {
  return core().backend();
}

namespace {

HeadlessBackend* Headless() {
  auto* headless = dynamic_cast<HeadlessBackend*>(core().backend());
  if (!headless) {
    SetWindowBackend(nullptr);
    headless = static_cast<HeadlessBackend*>(core().backend());
  }
  return headless;
}

}  // namespace

void SetFakeMonitors(std::vector<MonitorInfo> monitors) {
  Headless()->SetMonitors(std::move(monitors));
}

void SetFakeDpi(uint32_t dpi) {
  Headless()->SetDpi(dpi);
}

void HeadlessBackend::SetDpi(uint32_t dpi) {
  MutexLock lock(&mutex_);
  dpi_ = dpi;
}

uint32_t HeadlessBackend::Dpi(HWND) {
  MutexLock lock(&mutex_);
  return dpi_;
}

bool GetCursorPos(POINT* point) {
  WindowBackend* backend = core().backend();
  return point && backend && backend->CursorPos(point);
}

uint32_t GetDpiForWindow(HWND hwnd) {
  WindowBackend* backend = core().backend();
  return backend && IsWindow(hwnd) ? backend->Dpi(hwnd) : 96;
}

}  // namespace vesk::platform

#include "agent/window/report_window.h"

#include <utility>

#include "common/src/logger.h"
#include "platform/base/strconv.h"
#include "rtc/base/ui_loop.h"

namespace vesk::window {
namespace {

using platform::RECT;

constexpr uint32_t kVkBack = 0x08, kVkReturn = 0x0D, kVkEnd = 0x23, kVkHome = 0x24, kVkLeft = 0x25,
                   kVkRight = 0x27, kVkDelete = 0x2E;
// The form and the popup stay above other windows and out of the task list.
constexpr uint32_t kExStyle = platform::WS_EX_CONTROLPARENT | platform::WS_EX_PALETTEWINDOW;

int XOf(LPARAM l) {
  return static_cast<int16_t>(l & 0xFFFF);
}
int YOf(LPARAM l) {
  return static_cast<int16_t>((l >> 16) & 0xFFFF);
}

bool Inside(const gfx::Rect& r, int x, int y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

}  // namespace

ReportWindow::ReportWindow(ReportWindowHost host)
    : host_(std::move(host)),
      dpi_(host_.dpi),
      scale_([this](int v) { return platform::MulDiv(v, dpi_, 96); }),
      fonts_(std::make_shared<FontManager>(scale_, std::make_shared<VeskFontResource>())),
      form_(scale_),
      view_(fonts_, scale_) {}

ReportWindow::~ReportWindow() = default;

RECT ReportWindow::WorkArea() const {
  const std::vector<platform::MonitorInfo> monitors = platform::GetMonitors();
  for (const platform::MonitorInfo& m : monitors)
    if (m.dwFlags & platform::MONITORINFOF_PRIMARY)
      return m.rcWork;
  return monitors.empty() ? RECT{0, 0, 1920, 1080} : monitors.front().rcWork;
}

int ReportWindow::Run() {
  // The thread's queue first, so a Close() from now on reaches the loop.
  rtc::UiLoop::Current();
  thread_id_.store(rtc::GetCurrentThreadId());
  if (closing_.load())
    return 1;
  platform::WNDCLASSEX existing;
  if (!platform::GetClassInfoEx(nullptr, kReportWindowClass, &existing)) {
    platform::WNDCLASSEX wc;
    wc.style = platform::CS_HREDRAW | platform::CS_VREDRAW;
    wc.lpfnWndProc = &ReportWindow::Proc;
    wc.hCursor = platform::IDC_ARROW;
    wc.hbrBackground = platform::COLOR_WINDOW + 1;
    wc.lpszClassName = kReportWindowClass;
    platform::RegisterClassEx(&wc);
  }
  const RECT work = WorkArea();
  const ReportPoint at =
      PlaceReportForm(host_.anchor_left, host_.anchor_top, work.right, work.bottom, scale_);
  // Both are top-level windows of their own: as children of the agent
  // window they would be clipped to it, and it may be hidden.
  form_hwnd_ = platform::CreateWindowEx(
      kExStyle, kReportWindowClass, u"", platform::WS_POPUP | platform::WS_TABSTOP, at.x, at.y,
      S(kReportFormWidth), S(kReportFormHeight), nullptr, nullptr, nullptr, this);
  popup_hwnd_ =
      platform::CreateWindowEx(kExStyle, kReportWindowClass, u"", platform::WS_POPUP, work.right,
                               work.bottom - S(kReportPopupHeight), S(kReportPopupWidth),
                               S(kReportPopupHeight), nullptr, nullptr, nullptr, this);
  if (!form_hwnd_ || !popup_hwnd_) {
    LOG_MAIN << "Error: the error-report window could not be made";
    CloseWindows();
    return 1;
  }
  platform::SetWindowPos(form_hwnd_, platform::HWND_TOPMOST, at.x, at.y, 0, 0,
                         platform::SWP_NOSIZE | platform::SWP_SHOWWINDOW);
  // Brought to the front for the keyboard. The layer's focus is not moved:
  // it would have this thread wait on the agent window's thread (and that
  // one on this while an upload runs); keys come to the form from the display.
  platform::SetForegroundWindow(form_hwnd_);
  platform::UpdateWindow(form_hwnd_);
  Publish();

  rtc::Msg msg;
  while (!closing_.load() && rtc::GetMessage(&msg)) {
    rtc::TranslateMessage(&msg);
    rtc::DispatchMessage(&msg);
    if (closing_.load() || form_.state() == ReportForm::kCloseRequested)
      break;
    if (form_.state() == ReportForm::kSendRequested && Send())
      break;
    Publish();
  }
  CloseWindows();
  Publish();
  return 1;
}

void ReportWindow::Close() {
  closing_.store(true);
  if (const uint32_t id = thread_id_.load())
    rtc::PostThreadMessage(id, WM_NULL, 0, 0);
}

bool ReportWindow::Send() {
  platform::ShowWindow(form_hwnd_, platform::SW_HIDE);
  rtc::KillTimer(form_hwnd_, kCaretBlinkTimer);
  ++uploads_;
  Publish();
  const int rc = host_.upload ? host_.upload(form_.Description(), closing_) : 11;
  if (closing_.load())
    return true;
  const RECT work = WorkArea();
  form_.UploadFinished(rc, work.right, work.bottom);
  if (form_.state() == ReportForm::kSent) {
    LOG_MAIN << "Info: the error report was sent";
    if (host_.on_sent)
      host_.on_sent();
    return true;
  }
  LOG_MAIN << "Warning: the error report was not sent: " << rc << " "
           << platform::Utf16ToUtf8(ReportFailureReason(rc));
  const ReportPoint p = form_.popup_position();
  platform::SetWindowPos(popup_hwnd_, platform::HWND_TOPMOST, p.x, p.y, S(kReportPopupWidth),
                         S(kReportPopupHeight),
                         platform::SWP_SHOWWINDOW | platform::SWP_NOACTIVATE);
  rtc::SetTimer(popup_hwnd_, kPopupSlideTimer, 1);
  platform::InvalidateRect(popup_hwnd_, nullptr, false);
  platform::UpdateWindow(popup_hwnd_);
  return false;
}

void ReportWindow::CloseWindows() {
  for (HWND* hwnd : {&form_hwnd_, &popup_hwnd_}) {
    if (*hwnd)
      platform::DestroyWindow(*hwnd);  // its timers go with it
    *hwnd = nullptr;
  }
  form_back_ = gfx::Surface(1, 1);
  popup_back_ = gfx::Surface(1, 1);
  refresh_ = true;
}

void ReportWindow::Publish() {
  ReportWindowSnapshot s;
  s.form = form_hwnd_;
  s.popup = popup_hwnd_;
  s.state = form_.state();
  s.field_text = form_.field_text();
  s.caret = form_.caret();
  s.user_text = form_.user_text();
  s.form_visible = platform::IsWindowVisible(form_hwnd_);
  s.popup_visible = platform::IsWindowVisible(popup_hwnd_);
  platform::GetWindowRect(form_hwnd_, &s.form_rect);
  platform::GetWindowRect(popup_hwnd_, &s.popup_rect);
  s.uploads = uploads_;
  rtc::MutexLock lock(&snapshot_mutex_);
  snapshot_ = std::move(s);
}

ReportWindowSnapshot ReportWindow::Snapshot() const {
  rtc::MutexLock lock(&snapshot_mutex_);
  return snapshot_;
}

LRESULT ReportWindow::Proc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  auto* self =
      reinterpret_cast<ReportWindow*>(platform::GetWindowLongPtr(hwnd, platform::GWLP_USERDATA));
  if (!self && message == WM_NCCREATE && l) {
    self = static_cast<ReportWindow*>(reinterpret_cast<platform::CREATESTRUCT*>(l)->lpCreateParams);
    platform::SetWindowLongPtr(hwnd, platform::GWLP_USERDATA, reinterpret_cast<intptr_t>(self));
  }
  if (!self)
    return platform::DefWindowProc(hwnd, message, w, l);
  return self->OnMessage(hwnd, message, w, l);
}

LRESULT ReportWindow::OnMessage(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  const bool is_form = hwnd == form_hwnd_ && hwnd;
  const bool is_popup = hwnd == popup_hwnd_ && hwnd;
  switch (message) {
    case WM_ERASEBKGND:
    case WM_NCLBUTTONDBLCLK:
      return 0;
    case WM_NCHITTEST: {
      if (!is_form)
        break;
      // The form's top band drags it (device pixels, not scaled).
      platform::POINT p{XOf(l), YOf(l)};
      platform::ScreenToClient(hwnd, &p);
      return ReportForm::InDragBand(p.x, p.y) ? platform::HTCAPTION : platform::HTCLIENT;
    }
    case WM_DPICHANGED:
      if (const int dpi = static_cast<int>(w & 0xFFFF); dpi >= 48 && dpi <= 960)
        dpi_ = dpi;
      OnDisplayChange();
      return 0;
    case WM_DISPLAYCHANGE:
    case WM_PALETTECHANGED:
      OnDisplayChange();
      return 0;
    case WM_TIMER:
      if (is_popup && w == kPopupSlideTimer) {
        if (form_.SlideStep()) {
          const ReportPoint p = form_.popup_position();
          platform::MoveWindow(popup_hwnd_, p.x, p.y, S(kReportPopupWidth), S(kReportPopupHeight),
                               false);
        } else {
          rtc::KillTimer(popup_hwnd_, kPopupSlideTimer);
        }
        return 0;
      }
      if (is_form && w == kCaretBlinkTimer) {
        caret_shown_ = !caret_shown_;
        const gfx::Rect f = view_.FieldBox();
        const RECT r{f.left, f.top, f.right, f.bottom};
        platform::InvalidateRect(form_hwnd_, &r, false);
        return 0;
      }
      break;
    case WM_PAINT:
      Paint(hwnd);
      return 0;
    case WM_CLOSE:
      // The window manager's close ends the report as the close mark does;
      // on the popup it changes nothing.
      if (is_form)
        form_.RequestClose();
      return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_CHAR:
    case WM_KEYDOWN:
      if (is_form)
        return OnFormInput(message, w, l);
      if (is_popup)
        return OnPopupInput(message, l);
      break;
    default:
      break;
  }
  return platform::DefWindowProc(hwnd, message, w, l);
}

void ReportWindow::Paint(HWND hwnd) {
  platform::PAINTSTRUCT ps;
  auto* target = static_cast<gfx::Surface*>(platform::BeginPaint(hwnd, &ps));
  gfx::Surface* back = nullptr;
  if (hwnd == form_hwnd_ && form_.state() == ReportForm::kFormShown) {
    view_.PaintForm(form_, caret_shown_, &form_back_, refresh_);
    refresh_ = false;
    back = &form_back_;
  } else if (hwnd == popup_hwnd_ && form_.failed()) {
    view_.PaintPopup(form_, &popup_back_, refresh_);
    refresh_ = false;
    back = &popup_back_;
  }
  if (target && back)
    gfx::Blit(*target, 0, 0, *back);
  platform::EndPaint(hwnd, &ps);
}

LRESULT ReportWindow::OnFormInput(uint32_t message, WPARAM w, LPARAM l) {
  const int x = XOf(l), y = YOf(l);
  switch (message) {
    case WM_MOUSEMOVE:
      if (form_.FormMouseMove(x, y))
        platform::InvalidateRect(form_hwnd_, nullptr, false);
      return 0;
    case WM_LBUTTONDOWN:
      // A press in the field gives it the focus (the first one takes the
      // placeholder away) and puts the caret there.
      if (form_.field_visible() && Inside(view_.FieldBox(), x, y)) {
        form_.FocusField();
        form_.SetCaret(view_.CaretAt(form_, x, y));
        FieldChanged();
      }
      if (form_.FormMouseDown(x, y))
        platform::InvalidateRect(form_hwnd_, nullptr, false);
      return 0;
    case WM_LBUTTONUP:
      form_.FormMouseUp(x, y);
      if (form_.state() == ReportForm::kSendRequested) {
        platform::ShowWindow(form_hwnd_, platform::SW_HIDE);
      } else if (form_.state() == ReportForm::kCloseRequested) {
        platform::ShowWindow(form_hwnd_, platform::SW_HIDE);
        platform::ShowWindow(popup_hwnd_, platform::SW_HIDE);
      } else {
        platform::InvalidateRect(form_hwnd_, nullptr, false);
      }
      return 0;
    case WM_CHAR: {
      const auto c = static_cast<char16_t>(w);
      if (c >= 0xD800 && c <= 0xDBFF) {
        pending_high_ = c;
        return 0;
      }
      const char16_t pair[2] = {pending_high_, c};
      const bool low = c >= 0xDC00 && c <= 0xDFFF;
      const bool had_high = pending_high_ != 0;
      pending_high_ = 0;
      if (low && had_high)
        form_.Type(std::u16string_view(pair, 2));
      else if (!low && c >= 0x20)  // control characters come as keys
        form_.Type(std::u16string_view(&c, 1));
      else
        return 0;
      FieldChanged();
      return 0;
    }
    case WM_KEYDOWN:
      switch (w) {
        case kVkBack:
          form_.Backspace();
          break;
        case kVkDelete:
          form_.Delete();
          break;
        case kVkLeft:
          form_.MoveCaret(-1);
          break;
        case kVkRight:
          form_.MoveCaret(1);
          break;
        case kVkHome:
          form_.SetCaret(view_.LineStart(form_));
          break;
        case kVkEnd:
          form_.SetCaret(view_.LineEnd(form_));
          break;
        case kVkReturn:
          form_.NewLine();
          break;
        default:
          return 0;
      }
      FieldChanged();
      return 0;
    default:
      return 0;
  }
}

LRESULT ReportWindow::OnPopupInput(uint32_t message, LPARAM l) {
  const int x = XOf(l), y = YOf(l);
  switch (message) {
    case WM_MOUSEMOVE:
      if (form_.PopupMouseMove(x, y))
        platform::InvalidateRect(popup_hwnd_, nullptr, false);
      return 0;
    case WM_LBUTTONDOWN:
      if (form_.PopupMouseDown(x, y))
        platform::InvalidateRect(popup_hwnd_, nullptr, false);
      return 0;
    case WM_LBUTTONUP:
      if (!form_.PopupMouseUp(x, y))
        return 0;
      if (form_.state() == ReportForm::kFormShown) {
        // "확인": the form again, with the user's text.
        rtc::KillTimer(popup_hwnd_, kPopupSlideTimer);
        platform::ShowWindow(popup_hwnd_, platform::SW_HIDE);
        platform::ShowWindow(form_hwnd_, platform::SW_SHOW);
        platform::SetForegroundWindow(form_hwnd_);
        FieldChanged();
        platform::InvalidateRect(form_hwnd_, nullptr, false);
      } else {
        platform::InvalidateRect(popup_hwnd_, nullptr, false);
      }
      return 0;
    default:
      return 0;
  }
}

void ReportWindow::FieldChanged() {
  if (!form_.user_text())
    return;
  caret_shown_ = true;
  rtc::SetTimer(form_hwnd_, kCaretBlinkTimer, kCaretBlinkMs);
  platform::InvalidateRect(form_hwnd_, nullptr, false);
}

void ReportWindow::OnDisplayChange() {
  refresh_ = true;
  platform::SetWindowPos(form_hwnd_, nullptr, 0, 0, S(kReportFormWidth), S(kReportFormHeight),
                         platform::SWP_NOMOVE | platform::SWP_NOZORDER);
  platform::InvalidateRect(form_hwnd_, nullptr, false);
  PlacePopup();
}

void ReportWindow::PlacePopup() {
  const RECT work = WorkArea();
  form_.PlacePopup(work.right, work.bottom);
  const ReportPoint p = form_.popup_position();
  platform::MoveWindow(popup_hwnd_, p.x, p.y, S(kReportPopupWidth), S(kReportPopupHeight), true);
  // A popup that is up slides in again from the new edge; a hidden one stays hidden.
  if (form_.failed())
    rtc::SetTimer(popup_hwnd_, kPopupSlideTimer, 1);
}

// ---- ReportWindowThread ------------------------------------------------------------------

ReportWindowThread::~ReportWindowThread() {
  Stop();
}

bool ReportWindowThread::Start(ReportWindowHost host) {
  if (open_.exchange(true))
    return false;
  rtc::MutexLock lock(&mutex_);
  if (thread_.joinable())
    thread_.join();  // the last window has ended
  window_ = std::make_shared<ReportWindow>(std::move(host));
  thread_ = std::thread([this, window = window_] {
    window->Run();
    open_.store(false);
  });
  return true;
}

void ReportWindowThread::Stop() {
  std::thread thread;
  {
    rtc::MutexLock lock(&mutex_);
    if (window_)
      window_->Close();
    thread = std::move(thread_);
  }
  if (thread.joinable())
    thread.join();
}

std::optional<ReportWindowSnapshot> ReportWindowThread::Snapshot() const {
  rtc::MutexLock lock(&mutex_);
  if (!open_.load() || !window_)
    return std::nullopt;
  return window_->Snapshot();
}

}  // namespace vesk::window

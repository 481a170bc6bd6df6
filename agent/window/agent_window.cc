#include "agent/window/agent_window.h"

#include <chrono>

#include "rtc/base/ui_loop.h"

namespace vesk::window {
namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int XOf(LPARAM l) {
  return static_cast<int16_t>(l & 0xFFFF);
}
int YOf(LPARAM l) {
  return static_cast<int16_t>((l >> 16) & 0xFFFF);
}

// Which pressed flag each button id uses.
int PressedIndex(int id) {
  switch (id) {
    case 1:
      return 0;
    case 7:
      return 1;
    case 2:
      return 7;
    default:
      return id;
  }
}

}  // namespace

AgentWindow::AgentWindow(std::shared_ptr<FontManager> fonts)
    : now_ms(&SteadyMs), fonts_(fonts), view_(std::move(fonts)) {}

bool AgentWindow::IsDragBand(int x, int y) const {
  // The header drags the window, all but its close box.
  return y <= view_.S(50) &&
         !PointInRect(x, y, view_.S(258), view_.S(10), view_.S(28), view_.S(28));
}

void AgentWindow::RecheckDpi() {
  dpi_recheck_ = false;
  const int dpi = static_cast<int>(platform::GetDpiForWindow(hwnd_));
  if (dpi == applied_dpi_)
    return;
  applied_dpi_ = dpi;
  view_.state().dpi = dpi;
  platform::SetWindowPos(hwnd_, nullptr, 0, 0, view_.client_width(), view_.client_height(),
                         platform::SWP_NOMOVE | platform::SWP_NOZORDER | platform::SWP_NOACTIVATE);
}

int ListKeyCommand(uint32_t virtual_key) {
  switch (virtual_key) {
    case 0x21:  // Page Up
      return 2;
    case 0x22:  // Page Down
      return 3;
    case 0x23:  // End
      return 7;
    case 0x24:  // Home
      return 6;
    case 0x26:  // Up
      return 0;
    case 0x28:  // Down
      return 1;
    default:
      return -1;
  }
}

bool AgentWindow::OnKeyDown(uint32_t virtual_key) {
  RTC_DCHECK_RUN_ON(&sequence_);
  ViewState& s = view_.state();
  constexpr uint32_t kEscape = 0x1B;
  auto scroll_list = [&] {
    // The page's list takes the command as from its scroll bar.
    if (const int command = ListKeyCommand(virtual_key); command >= 0)
      platform::SendWindowMessage(hwnd_, WM_VSCROLL, static_cast<WPARAM>(command), 0);
  };
  if (s.page == kPageAccounts) {
    scroll_list();
    if (virtual_key != kEscape)
      return false;
    if (s.sub_page == 100 || s.sub_page == 101) {
      s.sub_page = sub_page_return_;
      ShowPage(kPageAccounts, false);
    } else {
      ShowPage(kPageMain, false);
    }
    return true;
  }
  if (s.page == kPageNotices) {
    if (virtual_key == kEscape)
      ShowPage(kPageMain, false);
    else
      scroll_list();
    return true;
  }
  return false;
}

void AgentWindow::Repaint() {
  RTC_DCHECK_RUN_ON(&sequence_);
  platform::InvalidateRect(hwnd_, nullptr, false);
}

bool AgentWindow::OnMessage(uint32_t message, WPARAM w, LPARAM l, LRESULT* result) {
  RTC_DCHECK_RUN_ON(&sequence_);
  ViewState& s = view_.state();
  switch (message) {
    case WM_PAINT: {
      const bool recheck = dpi_recheck_;
      if (recheck)
        RecheckDpi();
      platform::PAINTSTRUCT ps;
      auto* target = static_cast<gfx::Surface*>(platform::BeginPaint(hwnd_, &ps));
      view_.Paint(&back_, recheck);
      if (target && s.page != kPageSignedOut)
        gfx::Blit(*target, 0, 0, back_);
      platform::EndPaint(hwnd_, &ps);
      *result = 0;
      return true;
    }
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_DISPLAYCHANGE:
    case WM_DPICHANGED:
    case WM_PALETTECHANGED:
      dpi_recheck_ = true;
      if (fonts_)
        fonts_->ClearCaches();
      Repaint();
      return false;
    case WM_NCHITTEST: {
      *result = platform::DefWindowProc(hwnd_, message, w, l);
      platform::POINT p{XOf(l), YOf(l)};
      if (*result == platform::HTCLIENT && platform::ScreenToClient(hwnd_, &p) &&
          IsDragBand(p.x, p.y))
        *result = platform::HTCAPTION;
      return true;
    }
    case WM_TIMER:
      if (w == kSlideTimer) {
        if (!view_.SlideStep())
          rtc::KillTimer(hwnd_, kSlideTimer);
        Repaint();
      } else if (w == kStatusTimer) {
        StatusStep(now_ms());
      } else {
        return false;
      }
      *result = 0;
      return true;
    case WM_MOUSEMOVE: {
      if (ScrollList* list = PageList(); list && list->dragging_thumb()) {
        const double before = list->pos;
        list->ThumbDrag(YOf(l));
        if (list->pos != before || list->direction != kDirectionIdle)
          Repaint();
      }
      if (s.pressed != decltype(s.pressed){})
        return false;  // a press keeps its look until the release
      const int hover = view_.HitTestButton(XOf(l), YOf(l));
      const int now = hover ? hover : kNoButton;
      if (now != s.hover_button) {
        s.hover_button = now;
        Repaint();
      }
      *result = 0;
      return true;
    }
    case WM_MOUSELEAVE:
      if (s.hover_button != kNoButton) {
        s.hover_button = kNoButton;
        Repaint();
      }
      *result = 0;
      return true;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL:
      if (ScrollList* list = PageList()) {
        list->Wheel(static_cast<int16_t>((w >> 16) & 0xFFFF), message == WM_MOUSEWHEEL, now_ms(),
                    hwnd_);
        Repaint();
      }
      *result = 0;
      return true;
    case WM_VSCROLL:
    case WM_HSCROLL:
      if (ScrollList* list = PageList()) {
        list->Scroll(static_cast<int>(w & 0xFFFF));
        Repaint();
      }
      *result = 0;
      return true;
    case WM_LBUTTONDOWN:
      s.hover_button = OnClick(XOf(l), YOf(l), 0);
      Repaint();
      *result = 0;
      return true;
    case WM_LBUTTONUP:
      OnClick(XOf(l), YOf(l), 1);
      s.pressed = {};
      if (const int hover = view_.HitTestButton(XOf(l), YOf(l)))
        s.hover_button = hover;
      else
        s.hover_button = kNoButton;
      Repaint();
      *result = 0;
      return true;
    default:
      return false;
  }
}

ScrollList* AgentWindow::PageList() {
  RTC_DCHECK_RUN_ON(&sequence_);
  ViewState& s = view_.state();
  if (s.page == kPageAccounts)
    return &s.account_list;
  if (s.page == kPageNotices)
    return &s.notice_list;
  return nullptr;
}

void AgentWindow::ShowNewAccountDialog() {
  RTC_DCHECK_RUN_ON(&sequence_);
  ViewState& s = view_.state();
  if (s.sub_page != 102)
    sub_page_return_ = s.sub_page;
  s.sub_page = 102;
  Repaint();
}

void AgentWindow::AskToLink(const AccountRow& account) {
  RTC_DCHECK_RUN_ON(&sequence_);
  ViewState& s = view_.state();
  s.dialog_account = account;
  sub_page_return_ = s.sub_page;
  s.sub_page = 101;
  Repaint();
}

int AgentWindow::OnClick(int x, int y, int phase) {
  ViewState& s = view_.state();
  const int sub_page = s.shown_sub_page();
  const bool dialog = sub_page == 102 || s.shown_overlay() != kOverlayNone;
  if (!dialog) {
    if (ScrollList* list = PageList()) {
      list->ThumbButton(x, y, phase);
      if (list->dragging_thumb())
        return kNoButton;
    }
  }
  if (phase == 1) {
    s.account_list.ThumbButton(x, y, 1);
    s.notice_list.ThumbButton(x, y, 1);
  }
  int id = view_.HitTestButton(x, y);
  if (id > 14 && id != kNoButton)
    id -= 14;
  if (id <= 0) {
    // The link switches of the account rows.
    if (dialog || s.page != kPageAccounts || sub_page == 100 || sub_page == 101)
      return kNoButton;
    const int row = view_.AccountSwitchAt(x, y);
    if (row < 0)
      return kNoButton;
    if (phase == 0) {
      s.pressed[16] = true;
      selected_row_ = row;
    } else if (row == selected_row_ && s.pressed[16] && on_account_switch) {
      on_account_switch(row);
    }
    return kNoButton;
  }
  const int flag = PressedIndex(id);
  if (phase == 0) {
    s.pressed[flag] = true;
    return id + 14;
  }
  if (s.pressed[flag])
    Act(id);
  return kNoButton;
}

void AgentWindow::Act(int id) {
  ViewState& s = view_.state();
  const int overlay = s.shown_overlay();
  const int sub_page = s.shown_sub_page();
  // Overlays first, then dialog 102, then the page's buttons.
  if (overlay == 301 || overlay == 302 || overlay == 303) {
    if (overlay == 301 && id == 12 && on_keep_signed_in)
      on_keep_signed_in();
    // Closing an overlay over a plain page goes back to the main page.
    if (s.sub_page == 1)
      ShowPage(kPageMain, false);
    s.overlay = kOverlayNone;
    Repaint();
    return;
  }
  if (sub_page == 102) {
    // Close goes back; "Confirm" shows the linked accounts.
    s.sub_page = sub_page_return_ == 102 ? 1 : sub_page_return_;
    if (id == 8)
      ShowPage(kPageAccounts, false);
    else
      Repaint();
    return;
  }
  if (s.page == kPageAccounts && sub_page == 101 && id == 8) {
    const LinkAnswer answer =
        on_link_account ? on_link_account(selected_row_) : LinkAnswer::kRefused;
    if (answer == LinkAnswer::kStay)
      return;
    if (answer == LinkAnswer::kRefused) {
      s.sub_page = 100;
      Repaint();
      return;
    }
    s.sub_page = sub_page_return_;
    ShowPage(kPageAccounts, false);
    return;
  }
  if (s.page == kPageAccounts && (sub_page == 100 || sub_page == 101) && id >= 7) {
    if (s.sub_page == 101 && id == 9 && on_link_cancel)
      on_link_cancel(selected_row_);
    s.sub_page = sub_page_return_ == 100 || sub_page_return_ == 101 ? 1 : sub_page_return_;
    ShowPage(kPageAccounts, false);
    return;
  }
  switch (id) {
    case 1:
      platform::ShowWindow(hwnd_, platform::SW_HIDE);
      break;
    case 2:
      ShowPage(kPageMain, false);
      break;
    case 3:
      ShowPage(kPageNotices, false);
      break;
    case 4:
      ShowPage(kPageAccounts, false);
      break;
    case 6:
      if (on_menu_button)
        on_menu_button();
      break;
    default:
      break;
  }
}

void AgentWindow::ShowPage(int page, bool immediate) {
  RTC_DCHECK_RUN_ON(&sequence_);
  ViewState& s = view_.state();
  if (page == kPageSignedOut) {
    if (s.page == kPageSignedOut)
      return;
    if (on_tray_icon)
      on_tray_icon(153);
    s.page = kPageSignedOut;
    platform::ShowWindow(hwnd_, platform::SW_HIDE);
    if (on_signed_out)
      on_signed_out();
    return;
  }
  if (page == kPageMain) {
    rtc::SetTimer(hwnd_, kStatusTimer, 20);
    if (on_main_page)
      on_main_page();
  }
  if (s.page == kPageSignedOut && on_tray_icon)
    on_tray_icon(157);
  if (!immediate && platform::IsWindowVisible(hwnd_)) {
    struct Slide {
      int from, to, through, offset;
    } slides[] = {{kPageMain, kPageNotices, kPageToNotices, 300},
                  {kPageMain, kPageAccounts, kPageToAccounts, 300},
                  {kPageNotices, kPageMain, kPageFromNotices, 0},
                  {kPageAccounts, kPageMain, kPageFromAccounts, 0}};
    for (const Slide& sl : slides) {
      if (s.page == sl.from && page == sl.to) {
        s.page = sl.through;
        s.slide_offset = sl.offset;
        if (page == kPageNotices)
          s.notice_badge = false;
        if (page == kPageAccounts)
          s.sub_page = 1;
        rtc::SetTimer(hwnd_, kSlideTimer, 10);
        return;
      }
    }
  }
  switch (page) {
    case kPageMain:
      platform::ShowWindow(hwnd_, platform::SW_SHOW);
      s.page = kPageMain;
      s.slide_offset = 300;
      Repaint();
      platform::SetForegroundWindow(hwnd_);
      break;
    case kPageNotices:
      s.page = kPageNotices;
      s.slide_offset = 0;
      s.notice_badge = false;
      platform::ShowWindow(hwnd_, platform::SW_SHOW);
      Repaint();
      break;
    case kPageAccounts:
      s.page = kPageAccounts;
      s.slide_offset = 0;
      platform::ShowWindow(hwnd_, platform::SW_SHOW);
      s.sub_page = 1;
      platform::SetFocus(hwnd_);
      Repaint();
      break;
    default:
      break;
  }
}

void AgentWindow::SetStatus(int status_image, int viewer_kind) {
  RTC_DCHECK_RUN_ON(&sequence_);
  ViewState& s = view_.state();
  s.status_image = status_image;
  viewer_kind_ = viewer_kind;
  if (status_image == 1 || status_image == 3)
    status_time_ms_ = now_ms();
  Repaint();
}

void AgentWindow::StatusStep(int64_t now) {
  RTC_DCHECK_RUN_ON(&sequence_);
  ViewState& s = view_.state();
  const int p = s.page;
  if (p != kPageMain && p != kPageToNotices && p != kPageFromNotices && p != kPageToAccounts &&
      p != kPageFromAccounts) {
    rtc::KillTimer(hwnd_, kStatusTimer);
    return;
  }
  // The 3-s return of the status and the tray icon runs also while the
  // window is hidden, so the tray does not keep "a stream started" until the
  // window is next opened; only the frame advance waits for a visible window.
  const bool elapsed = now - status_time_ms_ > 3000;  // a time ahead of now counts as not yet
  if ((s.status_image == 1 || s.status_image == 8) && elapsed) {
    s.status_image = viewer_kind_ == 0 ? 5 : viewer_kind_ == 1 ? 7 : 6;
    if (on_tray_icon)
      on_tray_icon(155);
    return;
  }
  if (s.status_image == 3 && elapsed) {
    s.status_image = 0;
    if (on_tray_icon)
      on_tray_icon(157);
    return;
  }
  if (!platform::IsWindowVisible(hwnd_))
    return;
  view_.AdvanceStatusFrame();
  Repaint();
}

}  // namespace vesk::window

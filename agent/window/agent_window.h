#pragma once

// The agent window's own message handling: paint through the back buffer,
// the slide (timer 1, 10 ms) and status (timer 2, 20 ms) timers, the hover
// and press states of the buttons, and what a click on a page, dialog or
// overlay button does. The controller (MainWnd) hands every message of its
// window here first and is told of what it owns itself through the hooks.

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/window/agent_view.h"
#include "platform/window/window.h"
#include "rtc/base/sequence_checker.h"

namespace vesk::window {

inline constexpr uintptr_t kSlideTimer = 1;
inline constexpr uintptr_t kStatusTimer = 2;

// The list scroll command (WM_VSCROLL) of a navigation key: Page Up 2, Page
// Down 3, End 7, Home 6, Up 0, Down 1; -1 for any other key.
int ListKeyCommand(uint32_t virtual_key);

// Everything runs on the thread of the window (the UI thread): the public
// entry points check it.
class AgentWindow {
 public:
  explicit AgentWindow(std::shared_ptr<FontManager> fonts);

  void Attach(HWND hwnd) {
    RTC_DCHECK_RUN_ON(&sequence_);
    hwnd_ = hwnd;
  }
  // Set once by Attach, before the window takes messages.
  HWND hwnd() const { return hwnd_; }
  AgentView& view() {
    RTC_DCHECK_RUN_ON(&sequence_);
    return view_;
  }
  FontManager* fonts() const {
    RTC_DCHECK_RUN_ON(&sequence_);
    return fonts_.get();
  }
  ViewState& state() {
    RTC_DCHECK_RUN_ON(&sequence_);
    return view_.state();
  }
  // The last painted picture of the client area.
  const gfx::Surface& back_buffer() const {
    RTC_DCHECK_RUN_ON(&sequence_);
    return back_;
  }

  // True when the message was handled (`*result` holds the answer).
  bool OnMessage(uint32_t message, WPARAM w, LPARAM l, LRESULT* result);

  // Moves to a page (2, 3 or 6; 1 hides the window); slides unless immediate
  // when the pair of pages has a slide.
  void ShowPage(int page, bool immediate);
  void Repaint();
  // A key-down seen before it is dispatched: Escape leaves a dialog or the
  // page, the navigation keys scroll the page's list. True when consumed.
  bool OnKeyDown(uint32_t virtual_key);
  // Dialog 102 ("a new account was found") over the current page; its
  // buttons go back to what was shown before.
  void ShowNewAccountDialog();
  // Dialog 101 (connect this account?) for the shown row `row`.
  void AskToLink(const AccountRow& account);
  // The list of the page shown, or none.
  ScrollList* PageList();
  // The shown row whose switch was pressed last.
  int selected_row() const {
    RTC_DCHECK_RUN_ON(&sequence_);
    return selected_row_;
  }
  // A status animation that changed (1 and 3 return after 3 s).
  void SetStatus(int status_image, int viewer_kind);
  // One status step (timer 2); `now_ms` is a steady clock.
  void StatusStep(int64_t now_ms);

  // What the controller does for a click.
  std::function<void()> on_menu_button;
  // Dialog 101's "connect" for the selected row: what the dialog does next.
  enum class LinkAnswer { kStay, kLinked, kRefused };
  std::function<LinkAnswer(int row)> on_link_account;
  std::function<void(int row)> on_link_cancel;  // dialog 101's "cancel"
  // A row's link switch was pressed and released: unlink at once, or ask.
  std::function<void(int row)> on_account_switch;
  std::function<void()> on_keep_signed_in;  // overlay 301's "keep"
  // The main page is about to be shown (an overlay may be put over it).
  std::function<void()> on_main_page;
  // The sign-out page: the window was hidden and the icon is the signed-out one.
  std::function<void()> on_signed_out;
  std::function<void(int icon)> on_tray_icon;  // the tray icon's resource
  std::function<int64_t()> now_ms;

 private:
  // Answers the new hover id (a pressed id or 24) on a press, 24 on a release.
  int OnClick(int x, int y, int phase);
  void Act(int id);

  // The top band that drags the window (client pixels).
  bool IsDragBand(int x, int y) const;
  // Reads the monitor's DPI again; a new one resizes the window to match.
  void RecheckDpi();

  rtc::SequenceChecker sequence_;
  HWND hwnd_ = nullptr;
  std::shared_ptr<FontManager> fonts_;
  AgentView view_;
  gfx::Surface back_{1, 1};
  // The first paint and the paint after a display change read the DPI again.
  bool dpi_recheck_ = true;
  int applied_dpi_ = 0;
  int viewer_kind_ = -1;
  int64_t status_time_ms_ = 0;
  int sub_page_return_ = 1;
  int selected_row_ = -1;
};

}  // namespace vesk::window

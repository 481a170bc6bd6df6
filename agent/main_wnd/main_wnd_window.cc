// The controller's side of the agent window: it makes the window's pages
// (window::AgentWindow) with the window and tells them what to show.

#include "agent/main_wnd/main_wnd.h"
#include "agent/window/agent_window.h"
#include "common/src/localized_text.h"
#include "platform/base/strconv.h"

namespace vesk {

void MainWnd::CreateWindowView() {
  auto fonts = std::make_shared<window::FontManager>(
      [this](int v) { return platform::MulDiv(v, window_ ? window_->state().dpi : 96, 96); },
      std::make_shared<window::VeskFontResource>());
  window_ = std::make_unique<window::AgentWindow>(std::move(fonts));
  window_->Attach(hwnd_);
  window::ViewState& s = window_->state();
  s.language = LanguageIndex();
  s.legal_text = u"\u00A9 Vesk. All rights reserved.";
}

void MainWnd::ShowWindowPage(int page, bool immediate) {
  if (window_)
    window_->ShowPage(page, immediate);
}

bool MainWnd::OnWindowViewMessage(uint32_t message, WPARAM w, LPARAM l, LRESULT* result) {
  if (!window_)
    return false;
  if (message == WM_PAINT) {
    // What the pages show comes from the controller's state.
    window::ViewState& s = window_->state();
    s.status_image = status_image_;
    s.notice_badge = s.notice_badge || notice_badge_;
    notice_badge_ = false;
    s.notices.clear();
    for (const NoticeRecord& n : notices_)
      s.notices.push_back({n.title, n.body, n.extra, n.time, n.value});
    s.accounts.clear();
    for (const auto& [key, a] : account_display_list_) {
      s.accounts.push_back({platform::Utf8ToUtf16(a.display_name), platform::Utf8ToUtf16(a.maskedEmail),
                            platform::Utf8ToUtf16(a.time), a.type, a.enabled});
    }
    s.no_linked_account = s.accounts.empty();
    if (sub_page_ == 102)
      s.sub_page = 102;
  }
  const bool handled = window_->OnMessage(message, w, l, result);
  if (handled)
    page_ = window_->state().page == window::kPageSignedOut ? 1 : window_->state().page;
  return handled;
}

}  // namespace vesk

// The controller's side of the agent window: it makes the window's pages
// (window::AgentWindow) with the window and tells them what to show.

#include "agent/main_wnd/main_wnd.h"
#include "agent/window/account_store.h"
#include "agent/window/agent_window.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/registry_key.h"
#include "common/src/string_protection.h"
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

void MainWnd::RebuildAccountDisplayList() {
  account_display_list_ = window::SortedDisplayList(accounts_);
}

void MainWnd::InitAccountMap() {
  std::u16string stored;
  if (!ReadRegistryString(kAgentRegistryKey, u"veskSystemValAccount", &stored) || stored.empty())
    return;
  const std::optional<std::string> json = TryDecryptString(stored);
  if (!json) {
    LOG_MAIN << "Error: InitAccountMap - the stored account list is not a protected text; ignored";
    return;
  }
  window::ParsedAccounts parsed;
  std::string reason;
  if (!window::ParseAccountList(*json, &parsed, &reason)) {
    LOG_MAIN << "Error: InitAccountMap - the stored account list is refused: " << reason;
    return;
  }
  for (const std::string& line : parsed.log)
    LOG_MAIN << "Warning: " << line;
  for (auto& [id, a] : parsed.map) {
    if (a.display_name.empty() && a.type >= 1 && a.type <= 10 && !a.maskedEmail.empty() && !a.name.empty()) {
      std::string name = MakeAccountDisplayName(a.type, a.maskedEmail, a.name, false);
      if (name.size() > 511) {
        // Cut on a character boundary.
        size_t cut = 511;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
          --cut;
        name.resize(cut);
      }
      a.display_name = name;
      LOG_MAIN << "InitAccountMap - display_name built for bwc. user_id[" << id << "], display_name["
               << a.display_name << "]";
    }
    accounts_.emplace(id, a);  // an entry already there stays
  }
  RebuildAccountDisplayList();
  if (window_)
    window_->Repaint();
}

void MainWnd::SaveAccountMap() {
  if (account_display_list_.empty())
    return;
  const std::string json = window::AccountListJson(account_display_list_);
  const std::string stored = EncryptString(std::u16string(json.begin(), json.end()));
  if (stored.empty()) {
    LOG_MAIN << "Error: SaveAccountMap - the account list could not be protected; not stored";
    return;
  }
  WriteRegistryString(kAgentRegistryKey, u"veskSystemValAccount", platform::Utf8ToUtf16(stored));
}

}  // namespace vesk

// The controller's side of the agent window: it makes the window's pages
// (window::AgentWindow) with the window and tells them what to show.

#include "agent/main_wnd/login_state.h"
#include "agent/main_wnd/main_wnd.h"
#include "agent/report/log_report.h"
#include "agent/signaling/peer_connection_client.h"
#include "agent/startup/startup_values.h"
#include "agent/window/account_store.h"
#include "agent/window/agent_window.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/registry_key.h"
#include "common/src/string_protection.h"
#include "common/src/utilities.h"
#include "platform/base/strconv.h"
#include "platform/base/temp_dir.h"
#include "platform/shell/menu_view.h"
#include "platform/shell/shell.h"

namespace vesk {

namespace {

constexpr uint32_t kTrayCallbackMessage = WM_USER + 32;
// Balloon title of the sign-out page.
constexpr int kConnectionLostTextId = 2;
constexpr uint32_t kTrayIconId = 11;
// The menus' text size (logical pixels), as the system's menu font.
constexpr int kMenuFontSize = 12;

}  // namespace

struct MainWnd::WindowMenus {
  platform::HMENU settings = nullptr, window = nullptr, tray = nullptr, tray_status = nullptr,
                  signed_out = nullptr;
  ~WindowMenus() {
    // The settings menu is a submenu of the four others; it goes last.
    for (platform::HMENU m : {window, tray, tray_status, signed_out, settings})
      platform::DestroyMenu(m);
  }
};

void MainWnd::CreateWindowView() {
  auto fonts = std::make_shared<window::FontManager>(
      [this](int v) { return platform::MulDiv(v, window_ ? window_->state().dpi : 96, 96); },
      std::make_shared<window::VeskFontResource>());
  window_ = std::make_unique<window::AgentWindow>(std::move(fonts));
  window_->Attach(hwnd_);
  window::ViewState& s = window_->state();
  s.language = LanguageIndex();
  s.legal_text = u"\u00A9 Vesk. All rights reserved.";
  s.version_text = window::VersionLine(Settings().version_marking, ProductVersion());
  window_->on_menu_button = [this] {
    // The signed-in account's line stands in the window menu's first item.
    if (const std::u16string line = SignedInAccountLine(true); !line.empty() && menus_)
      platform::ModifyMenu(menus_->window, 34, platform::MF_DISABLED, 34, line.c_str());
    ShowPopupMenu(1);
  };
  window_->on_account_switch = [this](int row) { OnAccountSwitch(row); };
  window_->on_link_account = [this](int row) { return OnLinkAccount(row); };
  window_->on_link_cancel = [this](int row) { OnLinkCancel(row); };
  window_->on_tray_icon = [this](int icon) { SetTrayIcon(icon); };
  window_->on_keep_signed_in = [this] {
    LoginState& state = GetLoginState();
    if (state.stay_signed_in)
      return;
    WriteRegistryString(kAgentRegistryKey, u"veskSystemValAutoLoginCheck", u"true");
    SaveAccountMap();
    StoreLoginSession();
    state.stay_signed_in = true;
    SetStaySignedInCheck(true);
  };
  window_->on_main_page = [this] { OnMainPage(); };
  window_->on_signed_out = [this] { OnSignedOut(); };

  // The menus, in the UI language.
  auto text = [](int id) { return GetLocalizedText(id); };
  auto m = std::make_shared<WindowMenus>();
  const AgentSettings& settings = Settings();
  using namespace platform;
  m->settings = CreatePopupMenu();
  AppendMenu(m->settings, settings.run_at_startup ? MF_CHECKED : MF_UNCHECKED, 24, text(28));
  AppendMenu(m->settings, GetLoginState().stay_signed_in ? MF_CHECKED : MF_UNCHECKED, 36, text(29));
  AppendMenu(m->settings, settings.notices_enabled ? MF_CHECKED : MF_UNCHECKED, 25, text(34));
  auto tail = [&](HMENU menu) {
    AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenu(menu, MF_STRING, 28, text(41));
    if (settings.local_debug_stats) {
      AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenu(menu, MF_STRING, 37, u"[TEST] statsd 실행");
    }
  };
  m->window = CreatePopupMenu();
  AppendMenu(m->window, MF_DISABLED, 34, u"");
  AppendMenu(m->window, MF_SEPARATOR, 35, nullptr);
  AppendMenu(m->window, MF_POPUP, reinterpret_cast<uintptr_t>(m->settings), text(27));
  AppendMenu(m->window, MF_SEPARATOR, 0, nullptr);
  AppendMenu(m->window, MF_STRING, 29, text(35));
  AppendMenu(m->window, MF_STRING, 30, text(36));
  AppendMenu(m->window, MF_STRING, 32, u"오류 제보");
  AppendMenu(m->window, MF_STRING, 33, text(38));
  AppendMenu(m->window, MF_SEPARATOR, 0, nullptr);
  AppendMenu(m->window, MF_STRING, 27, text(40));
  tail(m->window);
  // The two signed-in tray menus differ by the status line only.
  auto signed_in_tray = [&](bool with_status) {
    HMENU menu = CreatePopupMenu();
    AppendMenu(menu, MF_STRING, 21, text(25));
    AppendMenu(menu, MF_SEPARATOR, with_status ? 35 : 0, nullptr);
    if (with_status) {
      AppendMenu(menu, MF_DISABLED, 34, u"");
      AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
    }
    AppendMenu(menu, MF_STRING, 22, text(14));
    AppendMenu(menu, MF_POPUP, reinterpret_cast<uintptr_t>(m->settings), text(27));
    AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenu(menu, MF_STRING, 27, text(40));
    tail(menu);
    return menu;
  };
  m->tray = signed_in_tray(false);
  m->tray_status = signed_in_tray(true);
  m->signed_out = CreatePopupMenu();
  AppendMenu(m->signed_out, MF_STRING, 21, text(25));
  AppendMenu(m->signed_out, MF_SEPARATOR, 0, nullptr);
  AppendMenu(m->signed_out, MF_POPUP, reinterpret_cast<uintptr_t>(m->settings), text(27));
  AppendMenu(m->signed_out, MF_SEPARATOR, 0, nullptr);
  AppendMenu(m->signed_out, MF_STRING, 26, text(39));
  tail(m->signed_out);
  menus_ = std::move(m);

  // The notification-area icon: signed out to begin with.
  NOTIFYICONDATA nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON;
  nid.uCallbackMessage = kTrayCallbackMessage;
  nid.hIcon = 153;
  Shell_NotifyIcon(NIM_ADD, &nid);
}

void MainWnd::OnMainPage() {
  login_retry_ms_ = 0;
  LoginState& state = GetLoginState();
  if (login_info_[kLoginAvailable] != "AVAILABLE_TRUE" || state.stay_signed_in ||
      state.stay_signed_in_offered || state.cafe_ip)
    return;
  state.stay_signed_in_offered = true;
  window_->state().overlay = 301;
}

void MainWnd::OnSignedOut() {
  page_ = 1;
  ShowTrayNotification(GetLocalizedText(kConnectionLostTextId), u"");
  // A connection that fails over keeps its accounts and signs in again with
  // the stored session.
  const bool failover = SignalingState() == STATE_FAILOVER;
  if (failover)
    StoreLoginSession();
  OpenLoginWindow();
  if (failover)
    return;
  accounts_.clear();
  account_display_list_.clear();
  window_->state().dialogs_enabled = true;
}

void MainWnd::ShowStreamingChange(int icon, int title_id, const std::string& alias) {
  if (window_)
    window_->SetStatus(status_image_, viewer_kind_);
  if (icon == 0)
    return;
  SetTrayIcon(icon);
  std::u16string title = GetLocalizedText(title_id);
  title += u" \n- " + platform::Utf8ToUtf16(alias);
  ShowTrayNotification(title, u" ");
}

int MainWnd::NoticeBodyLines(const std::u16string& body) const {
  if (!window_)
    return window::NoticeTextLines(nullptr, body, 264);
  return window::NoticeTextLines(window_->fonts(), body, window_->view().S(264));
}

ReportOptions MainWnd::ReportUploadOptions(int* server_choice) const {
  const AgentSettings& s = Settings();
  const ReportServerChoice server = ChooseReportServer(
      s.log_report_server_ip, s.environment_index, GetConfigString("report_server_rc", "127.0.0.1"),
      GetConfigString("report_server_live", "127.0.0.1"));
  if (server_choice)
    *server_choice = server.choice;
  ReportOptions o;
  o.host = server.host;
  o.port = GetConfigString("report_server_port", server.port);
  o.ca_file = GetConfigString("report_server_ca_file", "");
  o.folder = platform::PrivateTempDir();
  o.version_label = platform::Utf16ToUtf8(VersionLabel());
  o.mac_text = GetMacAddressText();
  o.unencrypted_logs = s.is_unencrypt;
  return o;
}

void MainWnd::StartStartupReport() {
  int choice = 0;
  ReportOptions o = ReportUploadOptions(&choice);
  if (o.folder.empty())
    return;  // no private folder: no dump either
  StartStatReport(choice, std::move(o));
}

void MainWnd::RemoveTrayIcon() {
  platform::NOTIFYICONDATA nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayIconId;
  platform::Shell_NotifyIcon(platform::NIM_DELETE, &nid);
}

void MainWnd::SetTrayIcon(int icon) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  platform::NOTIFYICONDATA nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayIconId;
  nid.uFlags = platform::NIF_ICON;
  nid.hIcon = icon;
  platform::Shell_NotifyIcon(platform::NIM_MODIFY, &nid);
}

void MainWnd::ShowTrayNotification(std::u16string_view title, std::u16string_view text) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!Settings().notices_enabled)
    return;
  platform::NOTIFYICONDATA nid;
  nid.hWnd = hwnd_;
  nid.uID = kTrayIconId;
  nid.uFlags = platform::NIF_INFO;
  platform::CopyNotifyText(nid.szInfoTitle, std::size(nid.szInfoTitle), title);
  platform::CopyNotifyText(nid.szInfo, std::size(nid.szInfo), text.empty() ? u" " : text);
  platform::Shell_NotifyIcon(platform::NIM_MODIFY, &nid);
}

void MainWnd::ShowPopupMenu(int which, std::optional<platform::POINT> where) {
  if (!menus_ || HasPendingMessage())
    return;
  platform::HMENU menu = which == 1   ? menus_->window
                         : which == 2 ? menus_->tray
                         : which == 3 ? menus_->tray_status
                                      : menus_->signed_out;
  // Where the desktop's tray asked for it, else at the pointer; without
  // one, at the window's corner.
  platform::POINT at;
  if (where) {
    at = *where;
  } else if (!platform::GetCursorPos(&at)) {
    platform::RECT r;
    platform::GetWindowRect(hwnd_, &r);
    at = {r.left, r.top};
  }
  if (window_ && window_->fonts())
    platform::SetMenuLook(
        {window_->fonts()->GetGdiFont(400, kMenuFontSize, false), window_->state().dpi});
  platform::SetForegroundWindow(hwnd_);
  platform::TrackPopupMenu(menu, platform::TPM_LEFTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
}

void MainWnd::OnTrayCallback(uint32_t mouse_message, std::optional<platform::POINT> at) {
  switch (mouse_message) {
    case WM_RBUTTONDOWN:
    case WM_CONTEXTMENU:
      if (page_ == 1) {
        ShowPopupMenu(4, at);
      } else if (const std::u16string line = SignedInAccountLine(true); !line.empty()) {
        // The signed-in account's line stands in the status menu.
        platform::ModifyMenu(menus_->tray_status, 34, platform::MF_DISABLED, 34, line.c_str());
        ShowPopupMenu(3, at);
      } else {
        ShowPopupMenu(2, at);
      }
      break;
    case WM_LBUTTONDBLCLK:
    case platform::NIN_BALLOONUSERCLICK:
      OpenLoginWindow();
      break;
    default:
      break;
  }
}

platform::HMENU MainWnd::SettingsMenu() const {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  return menus_ ? menus_->settings : nullptr;
}

void MainWnd::OnMenuCommand(uint32_t id) {
  switch (id) {
    case 21:  // open
    case 26:  // log in
      OpenLoginWindow();
      break;
    case 22:  // linked accounts
      if (page_ != 1) {
        ShowWindowPage(6, !platform::IsWindowVisible(hwnd_));
        platform::BringWindowToTop(hwnd_);
        platform::SetForegroundWindow(hwnd_);
      }
      break;
    case 24:
      ToggleRunAtStartup();
      break;
    case 25:
      ToggleNotices();
      break;
    case 27:
      LogOut();
      break;
    case 28:  // close
      Quit();
      break;
    case 29:
      OpenWebPage(MenuWebPage::kHomepage);
      break;
    case 30:
      OpenWebPage(MenuWebPage::kFaq);
      break;
    case 33:
      OpenWebPage(MenuWebPage::kOpenSource);
      break;
    case 36:
      ToggleStaySignedIn();
      break;
    case 37:
      StartStatsDaemon();
      break;
    case 32:  // error report
      OpenReportWindow();
      break;
    default:
      LOG_MAIN << "Warning: menu command " << id << " is not available in this build";
      break;
  }
}

void MainWnd::ShowWindowPage(int page, bool immediate) {
  if (window_)
    window_->ShowPage(page, immediate);
}

bool MainWnd::OnWindowViewMessage(uint32_t message, WPARAM w, LPARAM l, LRESULT* result) {
  if (!window_)
    return false;
  if (message == WM_COMMAND && menus_) {
    OnMenuCommand(static_cast<uint32_t>(w & 0xFFFF));
    *result = 0;
    return true;
  }
  if (message == kTrayCallbackMessage) {
    OnTrayCallback(platform::NotifyIconMouseMessage(w, l), platform::NotifyIconPoint(w, l));
    *result = 0;
    return true;
  }
  if (message == WM_PAINT) {
    // What the pages show comes from the controller's state.
    window::ViewState& s = window_->state();
    s.notice_badge = s.notice_badge || notice_badge_;
    notice_badge_ = false;
    s.notices.clear();
    std::vector<int> heights;
    for (const NoticeRecord& n : notices_) {
      s.notices.push_back({n.title, n.body, n.extra, n.time, n.value, n.height});
      heights.push_back(n.height);
    }
    s.notice_list.SetNoticeHeights(std::move(heights));
    // The signed-in user's own account has no row.
    s.accounts.clear();
    const std::string own = SignedInUserId();
    for (const auto& [key, a] : account_display_list_)
      if (key != own)
        s.accounts.push_back(AccountRowOf(a));
    s.account_list.SetAccountRows(static_cast<int>(s.accounts.size()));
    s.no_linked_account = s.accounts.empty();
    s.signed_in_provider = LoginProviderNumber();
    s.signed_in_line = SignedInAccountLine(window::ProviderIconIndex(s.signed_in_provider) == 0);
  }
  const bool handled = window_->OnMessage(message, w, l, result);
  if (handled)
    page_ = window_->state().page == window::kPageSignedOut ? 1 : window_->state().page;
  return handled;
}

void MainWnd::RebuildAccountDisplayList() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  account_display_list_ = window::SortedDisplayList(accounts_);
}

void MainWnd::InitAccountMap() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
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
    if (a.display_name.empty() && a.type >= 1 && a.type <= 10 && !a.maskedEmail.empty() &&
        !a.name.empty()) {
      std::string name = MakeAccountDisplayName(a.type, a.maskedEmail, a.name, false);
      if (name.size() > 511) {
        // Cut on a character boundary.
        size_t cut = 511;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
          --cut;
        name.resize(cut);
      }
      a.display_name = name;
      LOG_MAIN << "InitAccountMap - display_name built for bwc. user_id[" << id
               << "], display_name[" << a.display_name << "]";
    }
    accounts_.emplace(id, a);  // an entry already there stays
  }
  RebuildAccountDisplayList();
  if (window_) {
    window_->state().account_list.Scroll(window::kTop);
    window_->Repaint();
  }
}

void MainWnd::SaveAccountMap() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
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

// What the menu commands of the window and the notification-area icon do
// beyond showing pages: starting with the session, notices, "stay signed
// in", logging out, the service's web pages and the local statistics
// daemon. Helper programs and the browser are started with argument
// vectors, never through a shell.

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "agent/main_wnd/login_state.h"
#include "agent/main_wnd/main_wnd.h"
#include "agent/main_wnd/message_box.h"
#include "agent/signaling/peer_connection_client.h"
#include "agent/window/agent_window.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/registry_key.h"
#include "common/src/utilities.h"
#include "platform/base/errno_text.h"
#include "platform/base/paths.h"
#include "platform/base/strconv.h"
#include "platform/base/temp_dir.h"
#include "platform/shell/autostart.h"
#include "platform/shell/launch.h"
#include "platform/shell/shell.h"

namespace vesk {
namespace {

// Name of the session-start entry (the Run value's name).
constexpr char kAutostartName[] = "Vesk";
// The login-window program keeps its cache in this folder of our private
// temporary folder.
constexpr char kLoginCacheFolder[] = "vlg";

// Session ids go to the login-window program as one argument; only a
// conservative set of characters is passed on, and never a leading '-'.
bool IsPlainSessionId(const std::string& id) {
  if (id.empty() || id.size() > 512 || id[0] == '-')
    return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && !std::strchr("-_.~+/=:", c))
      return false;
  return true;
}

// The environment presets and the login address that count as RC.
bool UsesRcPages() {
  const AgentSettings& s = Settings();
  return s.environment_index == kEnvRc || s.environment_index == kEnvRcAsm ||
         s.login_web == GetConfigString("rc_login_web", "http://127.0.0.5:18080");
}

}  // namespace

std::string FormatStatsdStripPathError(const std::string& path, int error) {
  return "Failed to strip path from statsd_path[" + path + "], gle[" + std::to_string(error) + "]";
}

std::string FormatStatsdExecuteError(const std::string& path, int error) {
  return "Failed to execute statstd. statsd_path[" + path + "], gle[" + std::to_string(error) + "]";
}

std::string WebPageAddress(MenuWebPage page, int language_index, bool rc) {
  static constexpr const char* kLanguages[] = {"en_US", "ko_KR", "zh_CN", "zh_TW"};
  switch (page) {
    case MenuWebPage::kHomepage: {
      if (language_index < 0 || language_index > 3)
        language_index = 0;
      static constexpr const char* kDefaults[] = {"https://vesk.example.com/en",
                                                  "https://vesk.example.com/ko",
                                                  "https://vesk.example.com/zh-cn", ""};
      return GetConfigString(std::string("homepage_url_") + kLanguages[language_index],
                             kDefaults[language_index]);
    }
    case MenuWebPage::kFaq:
      return rc ? GetConfigString("faq_url_rc", "https://rc.vesk.example.com/faq")
                : GetConfigString("faq_url_live", "https://vesk.example.com/faq");
    case MenuWebPage::kOpenSource:
      return rc ? GetConfigString("open_source_url_rc", "https://rc.vesk.example.com/open-source")
                : GetConfigString("open_source_url_live", "https://vesk.example.com/open-source");
  }
  return {};
}

void MainWnd::SetMenuCheck(uint32_t id, int text_id, bool checked) {
  if (platform::HMENU menu = SettingsMenu())
    platform::ModifyMenu(menu, id, checked ? platform::MF_CHECKED : platform::MF_UNCHECKED, id,
                         GetLocalizedText(text_id));
}

void MainWnd::SetStaySignedInCheck(bool checked) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  SetMenuCheck(36, 29, checked);
}

void MainWnd::ToggleRunAtStartup() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  AgentSettings& s = MutableSettingsForStartup();
  if (s.run_at_startup) {
    platform::RemoveAutostartEntry(kAutostartName);  // an entry already gone is no matter
    s.run_at_startup = false;
  } else {
    const std::string program = platform::ExecutablePath();
    if (program.empty() || !platform::WriteAutostartEntry(kAutostartName, program)) {
      LOG_MAIN << "Error: the session-start entry could not be written ("
               << platform::AutostartEntryPath(kAutostartName) << ")";
      return;
    }
    s.run_at_startup = true;
  }
  SetMenuCheck(24, 28, s.run_at_startup);
}

void MainWnd::ToggleNotices() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  AgentSettings& s = MutableSettingsForStartup();
  const bool enable = !s.notices_enabled;
  if (!WriteRegistryString(kAgentRegistryKey, u"NotiPopup", enable ? u"1" : u"0"))
    return;  // the setting stays as it was
  s.notices_enabled = enable;
  SetMenuCheck(25, 34, enable);
}

void MainWnd::ToggleStaySignedIn() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  LoginState& state = GetLoginState();
  if (state.stay_signed_in) {
    WriteRegistryString(kAgentRegistryKey, u"veskSystemValAutoLoginCheck", u"false");
    for (const char16_t* name :
         {u"veskSystemValAccount", u"veskSystemValSID", u"veskSystemValSSEC"})
      DeleteRegistryValue(kAgentRegistryKey, name);
    state.stay_signed_in = false;
    SetStaySignedInCheck(false);
    return;
  }
  if (state.cafe_ip) {
    ShowOverlay(303);
    return;
  }
  WriteRegistryString(kAgentRegistryKey, u"veskSystemValAutoLoginCheck", u"true");
  StoreLoginSession();
  state.stay_signed_in = true;
  SetStaySignedInCheck(true);
  ShowOverlay(302);
}

void MainWnd::ShowOverlay(int overlay) {
  if (!window_)
    return;
  window_->state().overlay = overlay;
  window_->Repaint();
}

void MainWnd::Quit() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (peer_client_)
    peer_client_->set_logout_reason(kLogoutByUser);
  if (hwnd_)
    platform::DestroyWindow(hwnd_);
}

void MainWnd::LogOut() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  // The login window's cache: a folder of our own private folder, removed
  // without following links.
  const std::string& temp = platform::PrivateTempDir();
  if (temp.empty()) {
    LOG_MAIN << "Error: delete cache failed(" << EACCES << ")";
  } else {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(temp) / kLoginCacheFolder, ec);
    if (ec)
      LOG_MAIN << "Error: delete cache failed(" << ec.value() << ")";
  }
  ClearLoginState();
  if (peer_client_) {
    peer_client_->set_logout_reason(kLogoutByUser);
    peer_client_->StopClient();
  }
}

void MainWnd::ClearLoginState() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  LoginState& state = GetLoginState();
  state.stay_signed_in = false;
  state.stay_signed_in_offered = false;
  if (window_)
    window_->state().dialogs_enabled = false;
  SetStaySignedInCheck(false);
  WriteRegistryString(kAgentRegistryKey, u"veskSystemValAutoLoginCheck", u"false");
  DeleteRegistryValue(kAgentRegistryKey, u"veskSystemValAccount");
  accounts_.clear();
  account_display_list_.clear();
  DeleteRegistryValue(kAgentRegistryKey, u"veskSystemValSID");
  DeleteRegistryValue(kAgentRegistryKey, u"veskSystemValSSEC");
  DeleteLoginSession();
}

bool MainWnd::DeleteLoginSession() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  const std::string& id = login_info_[kLoginSessionId];
  if (!IsPlainSessionId(id)) {
    LOG_MAIN << "Warning: DeleteLoginSession - no usable session id (" << id.size()
             << " characters); not started";
    return false;
  }
  int error = 0;
  const bool started = platform::Launch(
      {platform::ExecutableDir() + "/vlg/vlg", {"sessionIDdelete", id}, ""}, &error);
  if (!started)
    LOG_MAIN << "Error: DeleteLoginSession - the login-window program did not start ("
             << platform::ErrnoText(error) << ")";
  return started;
}

void MainWnd::OpenWebPage(MenuWebPage page) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  const std::string url = WebPageAddress(page, Settings().language_index, UsesRcPages());
  if (url.empty())
    return;  // no page for this language
  if (!platform::OpenUrl(url))
    LOG_MAIN << "Warning: the web page could not be opened ("
             << (platform::IsWebAddress(url) ? "start failed" : "not a web address") << ")";
}

void MainWnd::StartStatsDaemon() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (!Settings().local_debug_stats) {
    ShowMessageBox(nullptr, u"No statsd configuration.", u"Test");
    return;
  }
  const std::string path = platform::Utf16ToUtf8(GetStatsdPathWide());
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (path.empty() || folder.empty()) {
    ShowMessageBox(nullptr, platform::Utf8ToUtf16(FormatStatsdStripPathError(path, ENOENT)),
                   u"Test");
    return;
  }
  int error = 0;
  if (!platform::Launch({path, {}, folder}, &error))
    ShowMessageBox(nullptr, platform::Utf8ToUtf16(FormatStatsdExecuteError(path, error)), u"Test");
}

}  // namespace vesk

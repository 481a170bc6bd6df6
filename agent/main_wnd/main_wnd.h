#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/conductor/imw_for_conductor.h"
#include "agent/login/login_info.h"
#include "agent/main_wnd/account_info.h"
#include "agent/main_wnd/imw_for_peer_conn_cli.h"
#include "agent/main_wnd/imw_for_proxy_conn_cli.h"
#include "agent/window/agent_window.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_memory.h"
#include "platform/window/window.h"
#include "rtc/base/sequence_checker.h"
#include "rtc/base/ui_loop.h"

namespace vesk {

class GameLinkClient;
namespace gamelink {
class GameInput;
}
namespace platform::desktop {
class WindowSystem;
}
namespace platform {
struct MenuObject;
class SessionLockSource;
}  // namespace platform
namespace window {
class AgentWindow;
class ReportWindowThread;
}  // namespace window
struct ReportOptions;

// One entry of the notice list, newest first.
struct NoticeRecord {
  std::u16string title;
  std::u16string body;
  std::u16string extra;
  std::u16string time;
  int32_t value = 0;
  int32_t height = 0;
  int32_t y = 0;
  bool is_last = false;
};

// Window class and title of the agent's window.
inline constexpr char16_t kMainWndClassName[] = u"WebRTC_MainWnd";
inline constexpr char16_t kMainWndTitle[] = u"Vesk";
inline constexpr int32_t kMainWndWidth = 300;
inline constexpr int32_t kMainWndHeight = 410;
// Sent by a second start of the agent: open the login window or show the window.
inline constexpr uint32_t kSecondInstanceMessage = 802;
// Posted by the error-report window's thread once its report was sent.
inline constexpr uint32_t kReportSentMessage = WM_USER + 33;

// The service's web pages of the menus.
enum class MenuWebPage { kHomepage, kFaq, kOpenSource };
// The page's address from the settings ("homepage_url_<lang>", "faq_url_live"
// or "_rc", "open_source_url_live" or "_rc"); empty when there is none.
std::string WebPageAddress(MenuWebPage page, int language_index, bool rc);
// Message texts of the statistics daemon's start.
std::string FormatStatsdStripPathError(const std::string& path, int error);
std::string FormatStatsdExecuteError(const std::string& path, int error);

// The agent's controller and main window state.
class MainWnd : public IMWforConductor, public IMWforPeerConnCli, public IMWforProxyConnCli {
 public:
  explicit MainWnd(void* instance);
  ~MainWnd() override;

  MainWnd(const MainWnd&) = delete;
  MainWnd& operator=(const MainWnd&) = delete;

  // Registers the window class once per process and creates the hidden
  // 300 x 410 popup "Vesk" centred on the primary monitor. False when the
  // window cannot be created.
  bool CreateMainWindow();

  // Asks the updater whether an update is needed; when one is, shows the
  // update message (owner this window) and starts the elevated updater. True
  // when the agent must end now for the update.
  bool CheckForUpdate();

  // Sets up the controller after the window exists: the shared game registry,
  // the "stay signed in" setting, then opens the login window. False ends the
  // program.
  bool Create();

  // Sees every message of the UI loop first; true when it was consumed.
  bool PreTranslateMessage(rtc::Msg* msg);

  // Opens the login window while signed out (else shows this window). Answers
  // the login-window server's code, or 0 when nothing was opened. A reopening
  // that waits (OpenLoginWindowLater) is done with it.
  int OpenLoginWindow();
  // Opens the login window after a pause of 1 s, doubled with each call in
  // a row up to 60 s; the main page being shown (signed in) starts again at 1 s.
  void OpenLoginWindowLater();
  int login_retry_ms() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return login_retry_ms_;
  }

  // Brings the window to the front from any state (raised, foreground, focus).
  void BringToFront();

  // Stores the session id and secret of the last login result in the registry.
  void StoreLoginSession();

  // True while the shutdown must keep pumping messages (a peer connection is
  // still open or the signaling client is connecting or later).
  bool NeedsDrain() const;

  static LRESULT WndProc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l);
  // After WM_NCDESTROY: stops the client, takes the tray icon away, saves
  // the accounts ("stay signed in") or forgets the login, ends the loop.
  void Shutdown();
  bool OnMessage(uint32_t message, WPARAM w, LPARAM l, LRESULT* result);

  // ---- IMWforConductor --------------------------------------------------------
  void OnStreamingStarted(Conductor* conductor) override;
  void OnStreamingEnded(Conductor* conductor) override;

  // ---- IMWforPeerConnCli -------------------------------------------------------
  void RegisterClient(PeerConnectionClient* client) override;
  ConductorList& GetConductors() override {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return conductors_;
  }
  AccountMap& GetAccounts() override {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return accounts_;
  }
  bool UpdateGames() override;
  void ClearConductors() override;
  void RefreshPage() override;
  void OnRequestResult(int, int) override { RTC_DCHECK_RUN_ON(&ui_sequence_); }
  void ShowNotice(const std::u16string& text, bool with_time, NoticeArgs args) override;
  void ShowNoticeUtf8(const std::string& text, bool with_time) override;
  void ShowLoginPage() override;
  void SendSelectedAccountInfo(const std::string& key) override;
  bool GetAccountStrings(const std::string& user_id,
                         std::string* login_name,
                         std::string* user_name,
                         std::string* provider_word,
                         std::string* display_name) override;
  void NotifyEvent(EventMessageType type,
                   const std::string& key,
                   const std::string& value) override;
  void ClearLoginState() override;
  void SaveErrorCode(int code) override;
  int TakeErrorCode() override;
  bool MakeConductor(Conductor* first, std::string room_id, int room_type) override;
  std::string MakeAccountDisplayName(int type,
                                     const std::string& masked_login,
                                     const std::u16string& name,
                                     bool with_tag) override;

  // ---- IMWforProxyConnCli ------------------------------------------------------
  void RegisterClient(ProxyConnectionClient* client) override;
  void OnGameStartResult(const std::string& command, std::string text) override;

  // ---- game link -----------------------------------------------------------------
  // The shared game registry and the game link, as Create makes them (tests
  // start them alone). False when the registry cannot be made.
  bool StartGameLink();
  // Reads the session's lock state into the game input and follows its
  // changes (WM_WTSSESSION_CHANGE), as Create does.
  void WatchSessionLock();
  // The signaling client's game-link operations (the client registers them).
  void set_game_link_client(GameLinkClient* client);
  // Where NotifyEvent goes and where the launcher's account key comes from
  // (the local proxy client sets both).
  void set_proxy_event_sink(
      std::function<void(EventMessageType, const std::string&, const std::string&)> sink) {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    proxy_event_sink_ = std::move(sink);
  }
  void set_launcher_key_source(std::function<std::string()> source) {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    launcher_key_source_ = std::move(source);
  }
  // The desktop the game link acts on (tests give a fake); before Create.
  void set_window_system(std::unique_ptr<platform::desktop::WindowSystem> windows);
  gamelink::GameInput* game_input() {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return game_input_.get();
  }
  // Reads the game-to-agent records of a Conductor's map and handles them
  // (the signaling tick calls it for rooms in GRS_IN_ROOM or later).
  int ReadGameMessages(Conductor* conductor);
  int CountActiveConductors(const Conductor* except = nullptr) const;
  const std::vector<NoticeRecord>& notices() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return notices_;
  }
  int viewer_kind() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return viewer_kind_;
  }
  int status_image() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return status_image_;
  }

  // The window's pages, painting and clicks (made with the window).
  window::AgentWindow* agent_window() {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return window_.get();
  }
  // The saved account list (registry value "veskSystemValAccount"): read at
  // start (a stored text that cannot be read is refused with a logged
  // reason), written from the display list (nothing when it is empty).
  void InitAccountMap();
  void SaveAccountMap();
  void RebuildAccountDisplayList();
  const AccountDisplayList& account_display_list() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return account_display_list_;
  }
  // The notification-area icon's image and balloon (titles at most 63
  // characters, texts 255; an empty text shows as one blank).
  void SetTrayIcon(int icon);
  void ShowTrayNotification(std::u16string_view title, std::u16string_view text);

  // The error-report window (menu command 32): one at a time, on a thread of
  // its own, placed from the agent window's corner; it ends with the agent.
  void OpenReportWindow();
  window::ReportWindowThread* report_window() {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return report_window_.get();
  }

  // ---- linked accounts (main_wnd_accounts.cc) -----------------------------------------
  // Links or unlinks a listed account: true when its link changed and stays
  // changed; false when it was toggled less than 2 s ago, is not listed, or
  // a link was refused because neither its launcher nor a game of it runs.
  bool ToggleAccountLink(const std::string& key);
  // The signed-in account's provider number and display line (empty without
  // the login's account text).
  int LoginProviderNumber() const;
  std::u16string SignedInAccountLine(bool with_tag) const;
  // The display-list entry of a shown account row (the signed-in user's own
  // account has no row); end() when there is no such row.
  AccountDisplayList::iterator AccountAtRow(int row);

  // The window, the UI thread and the login window's message: set while the
  // window is made, before other threads start, and read by those threads to
  // post to the window, so these three are not tied to the UI thread.
  HWND hwnd() const { return hwnd_; }
  uint32_t ui_thread_id() const { return ui_thread_id_; }
  uint32_t login_window_msg_id() const { return login_window_msg_id_; }
  void set_ui_thread_id(uint32_t id) {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    ui_thread_id_ = id;
  }
  const LoginInfo& login_info() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return login_info_;
  }
  void SetLoginInfoForTests(const LoginInfo& info) {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    login_info_ = info;
  }
  int page() const {
    RTC_DCHECK_RUN_ON(&ui_sequence_);
    return page_;
  }

 private:
  // The signaling client's State (0 NOT_STARTED, 1 FAILOVER, 2 NOT_CONNECTED,
  // 3 CONNECTING and later).
  int SignalingState() const;
  // Hands the login token to the signaling client.
  void ConnectSignaling();
  // Winds the signaling client down as the window goes.
  void StopSignaling();
  void HandleLoginWindowServerMessage(const rtc::Msg& msg);
  bool CreateGameRegistry();
  // The game link's parts made by Create.
  void CreateGameLink();

  std::string SignedInUserId() const;
  window::AccountRow AccountRowOf(const AccountInfo& account) const;
  void OnAccountSwitch(int row);
  window::AgentWindow::LinkAnswer OnLinkAccount(int row);
  void OnLinkCancel(int row);

  // ---- window pages (main_wnd_window.cc) ------------------------------------------------
  void CreateWindowView();
  // The main page is shown (signed in): the login window's pause starts
  // again, and the question whether to stay signed in is put over the page,
  // once, when the login allows it.
  void OnMainPage();
  // The sign-out page's work beyond hiding the window: the notice, the
  // login window again, and (unless failing over) the accounts forgotten.
  void OnSignedOut();
  void ShowWindowPage(int page, bool immediate);
  bool OnWindowViewMessage(uint32_t message, WPARAM w, LPARAM l, LRESULT* result);
  void RemoveTrayIcon();
  // Sends the crash dump a previous run left when the report server says so.
  void StartStartupReport();
  // What an upload to the report server is made of (the server from the
  // settings); `server_choice` gets ChooseReportServer's answer.
  ReportOptions ReportUploadOptions(int* server_choice) const;
  void StopReportWindow();
  void ShowReportSentNotice();
  // The window's look of a streaming change: the status animation, and
  // unless `icon` is 0 the tray icon and the balloon "<title> \n- <alias>".
  void ShowStreamingChange(int icon, int title_id, const std::string& alias);
  // The lines a notice's body takes in the notice list (wrapped lines too).
  int NoticeBodyLines(const std::u16string& body) const;
  void OnMenuCommand(uint32_t id);
  // ---- menu commands (main_wnd_menu.cc) ------------------------------------------------
 public:
  void ToggleRunAtStartup();
  void ToggleNotices();
  void ToggleStaySignedIn();
  // Deletes the login window's cache, forgets the login and stops the client.
  void LogOut();
  // The window's Close: the user's own end (the gateway is told so when the
  // agent unregisters) and the window destroyed, which ends the main loop.
  void Quit();
  // Asks the login-window program to end the stored session; true when it started.
  bool DeleteLoginSession();
  void OpenWebPage(MenuWebPage page);
  void StartStatsDaemon();
  void SetStaySignedInCheck(bool checked);
  // The settings submenu (null before the window exists).
  platform::MenuObject* SettingsMenu() const;

 private:
  void SetMenuCheck(uint32_t id, int text_id, bool checked);
  void ShowOverlay(int overlay);
  // The tray's click; `at` is where the desktop's tray wants a menu.
  void OnTrayCallback(uint32_t mouse_message, std::optional<platform::POINT> at);
  void ShowPopupMenu(int which, std::optional<platform::POINT> where = std::nullopt);
  // The five popup menus (settings, window, tray, tray status, signed out).
  struct WindowMenus;
  std::shared_ptr<WindowMenus> menus_;

  std::unique_ptr<window::AgentWindow> window_;
  // The session's lock state, which the game input reads.
  std::unique_ptr<platform::SessionLockSource> session_lock_;
  std::unique_ptr<window::ReportWindowThread> report_window_;

  void* instance_ = nullptr;
  HWND hwnd_ = nullptr;
  // The message being handled (nesting marker) and whether the window went.
  const void* current_message_ = nullptr;
  bool destroyed_ = false;
  // The window has ended: no login window opens and no login result is
  // taken while the loop drains.
  bool shut_down_ = false;
  // The pause before the login window reopens by itself, and whether it waits.
  static constexpr uintptr_t kLoginRetryTimer = 3;
  static constexpr int kFirstLoginRetryMs = 1000;
  static constexpr int kLastLoginRetryMs = 60000;
  int login_retry_ms_ = 0;
  bool login_retry_pending_ = false;
  uint32_t ui_thread_id_ = 0;
  // The UI thread: every entry point of the controller runs on it.
  rtc::SequenceChecker ui_sequence_;
  uint32_t login_window_msg_id_ = 0;
  int page_ = 1;
  int sub_page_ = 1;
  int viewer_kind_ = 0;
  LoginInfo login_info_;
  // Shared game registry "HVWQPIMM_DATA" and its mutex, for the whole run.
  std::unique_ptr<platform::SharedMemory> game_registry_;
  std::unique_ptr<platform::NamedMutex> game_registry_mutex_;

  // ---- game link -----------------------------------------------------------------
  PeerConnectionClient* peer_client_ = nullptr;
  ProxyConnectionClient* proxy_client_ = nullptr;
  GameLinkClient* game_link_client_ = nullptr;
  std::function<void(EventMessageType, const std::string&, const std::string&)> proxy_event_sink_;
  std::function<std::string()> launcher_key_source_;
  std::unique_ptr<platform::desktop::WindowSystem> windows_;
  std::unique_ptr<gamelink::GameInput> game_input_;
  ConductorList conductors_;
  AccountMap accounts_;
  AccountDisplayList account_display_list_;
  std::vector<NoticeRecord> notices_;
  bool notice_badge_ = false;
  int32_t next_conductor_id_ = 0;
  int32_t new_account_count_ = 0;
  uint16_t slot_retry_counts_[32] = {};
  bool launcher_once_ = true;
  int status_image_ = 0;
  int64_t status_time_ = 0;  // 100 ns units since 1601
  int sub_page_return_ = 0;
  int previous_page_ = 0;
};

}  // namespace vesk

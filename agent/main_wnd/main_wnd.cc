#include "agent/main_wnd/main_wnd.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/game_input.h"
#include "agent/login/login_window_server.h"
#include "agent/main_wnd/login_state.h"
#include "agent/main_wnd/message_box.h"
#include "agent/signaling/peer_connection_client.h"
#include "agent/update/update_check.h"
#include "agent/window/agent_window.h"
#include "agent/window/report_window.h"
#include "capture/common/capture_layout.h"
#include "common/src/global_code.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/registry_key.h"
#include "common/src/utilities.h"
#include "platform/base/last_error.h"
#include "platform/base/strconv.h"
#include "platform/desktop/window_system.h"
#include "platform/session/session_lock.h"

namespace vesk {
namespace {

using capture::kGameRegistryMutexName;
using capture::kGameRegistryName;
using capture::kGameRegistrySize;

// Text id of the update message.
constexpr int kUpdateMessageTextId = 47;
// Codes of WM_WTSSESSION_CHANGE.
constexpr WPARAM kSessionLock = 7;
constexpr WPARAM kSessionUnlock = 8;

}  // namespace

LoginState& GetLoginState() {
  static LoginState state;
  return state;
}

MainWnd::MainWnd(void* instance)
    : instance_(instance), login_window_msg_id_(kLoginWindowServerMessage) {}

MainWnd::~MainWnd() {
  StopReportWindow();
  ClearConductors();
  StopLoginWindowServer();
}

bool MainWnd::CreateMainWindow() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  platform::WNDCLASSEX existing;
  if (!platform::GetClassInfoEx(instance_, kMainWndClassName, &existing)) {
    platform::WNDCLASSEX wc;
    wc.style = platform::CS_HREDRAW | platform::CS_VREDRAW;
    wc.lpfnWndProc = &MainWnd::WndProc;
    wc.hInstance = instance_;
    wc.hIcon = 150;
    wc.hIconSm = 150;
    wc.hCursor = platform::IDC_ARROW;
    wc.hbrBackground = platform::COLOR_WINDOW + 1;
    wc.lpszClassName = kMainWndClassName;
    if (!platform::RegisterClassEx(&wc))
      return false;
  }
  platform::POINT at = platform::CenterOnPrimaryMonitor(kMainWndWidth, kMainWndHeight);
  HWND hwnd = platform::CreateWindowEx(
      0, kMainWndClassName, kMainWndTitle, platform::WS_POPUP | platform::WS_CLIPCHILDREN, at.x,
      at.y, kMainWndWidth, kMainWndHeight, nullptr, nullptr, instance_, this);
  if (hwnd == nullptr || hwnd != hwnd_)
    return false;
  CreateWindowView();
  return true;
}

LRESULT MainWnd::WndProc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  auto* self = reinterpret_cast<MainWnd*>(platform::GetWindowLongPtr(hwnd, platform::GWL_USERDATA));
  if (!self) {
    if (message == WM_CREATE && l) {
      auto* cs = reinterpret_cast<platform::CREATESTRUCT*>(l);
      self = static_cast<MainWnd*>(cs->lpCreateParams);
      if (self) {
        self->hwnd_ = hwnd;
        platform::SetWindowLongPtr(hwnd, platform::GWL_USERDATA, reinterpret_cast<intptr_t>(self));
      }
    }
    if (!self)
      return platform::DefWindowProc(hwnd, message, w, l);
  }
  // Messages sent while one is handled (DestroyWindow inside a command)
  // nest; the shutdown waits for the outermost call to return.
  const void* outer = self->current_message_;
  const uint32_t marker = message;
  self->current_message_ = &marker;
  LRESULT result = 0;
  const bool handled = self->OnMessage(message, w, l, &result);
  if (message == WM_NCDESTROY)
    self->destroyed_ = true;
  else if (!handled)
    result = platform::DefWindowProc(hwnd, message, w, l);
  if (self->destroyed_ && outer == nullptr)
    self->Shutdown();
  self->current_message_ = outer;
  return result;
}

void MainWnd::Shutdown() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  StopReportWindow();
  StopSignaling();
  RemoveTrayIcon();
  if (GetLoginState().stay_signed_in)
    SaveAccountMap();
  else
    ClearLoginState();
  rtc::PostQuitMessage(0);
  hwnd_ = nullptr;
  destroyed_ = false;
  shut_down_ = true;
}

bool MainWnd::OnMessage(uint32_t message, WPARAM w, LPARAM l, LRESULT* result) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (OnWindowViewMessage(message, w, l, result))
    return true;
  switch (message) {
    case WM_CLOSE:
      // Closing only hides the window; the agent keeps running.
      platform::ShowWindow(hwnd_, platform::SW_HIDE);
      *result = 0;
      return true;
    case kSecondInstanceMessage:
      OpenLoginWindow();
      return false;
    case WM_WTSSESSION_CHANGE:
      // Locked (7) or unlocked (8); nothing is repainted.
      if ((w == kSessionLock || w == kSessionUnlock) && game_input_)
        game_input_->set_console_locked(w == kSessionLock);
      return false;
    case kReportSentMessage:
      ShowReportSentNotice();
      *result = 0;
      return true;
    case WM_TIMER:
      if (w != kLoginRetryTimer)
        return false;
      OpenLoginWindow();
      *result = 0;
      return true;
    case WM_NCDESTROY:
      // The shutdown follows when the outermost message returns (WndProc).
      *result = 0;
      return true;
    default:
      return false;
  }
}

bool MainWnd::CheckForUpdate() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  return vesk::CheckForUpdate(DefaultUpdateCheckOptions(), [this] {
    ShowMessageBox(hwnd_, GetLocalizedText(kUpdateMessageTextId), u"Vesk");
  });
}

bool MainWnd::CreateGameRegistry() {
  // Games hand the agent memory they can cut short at any time: touching it
  // then must not end the agent.
  platform::SharedMemory::ProtectAllMappings();
  // Objects that a killed agent or game left behind and nobody holds.
  if (const int swept = platform::SweepUnheldObjects())
    LOG_MAIN << "Info: MainWnd::Create: " << swept << " shared-memory objects nobody held removed";
  bool existed = false;
  game_registry_ = platform::SharedMemory::Create(kGameRegistryName, kGameRegistrySize, &existed);
  if (!game_registry_) {
    LOG_MAIN << "Error: MainWnd::Create: ERRORCODE_CREATEFILEMAPPING_ERROR ("
             << platform::GetLastError() << ") " << platform::SharedMemoryFailure();
    return false;
  }
  if (game_registry_->size() < kGameRegistrySize) {
    LOG_MAIN << "Error: MainWnd::Create: ERRORCODE_MAPVIEWOFFILE_ERROR (size "
             << game_registry_->size() << ")";
    game_registry_.reset();
    return false;
  }
  if (!existed)
    std::memset(game_registry_->data(), 0, kGameRegistrySize);
  game_registry_mutex_ = platform::NamedMutex::Create(kGameRegistryMutexName, &existed);
  if (!game_registry_mutex_) {
    LOG_MAIN << "Error: MainWnd::Create: ERRORCODE_CREATEMUTEX_ERROR (" << platform::GetLastError()
             << ") " << platform::SharedMemoryFailure();
    game_registry_.reset();
    return false;
  }
  return true;
}

bool MainWnd::Create() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  // Graphics, fonts, images, lists, menus, the notification-area icon and the
  // session-lock state are set up here by the window layer.
  if (!StartGameLink())
    return false;
  WatchSessionLock();

  std::u16string value;
  if (ReadRegistryString(kAgentRegistryKey, u"veskSystemValAutoLoginCheck", &value)) {
    GetLoginState().stay_signed_in = value == u"true";
  }
  SetStaySignedInCheck(GetLoginState().stay_signed_in);

  viewer_kind_ = -1;
  OpenLoginWindow();
  InitAccountMap();
  StartStartupReport();
  // The saved account list and the start-up report thread follow here.
  return true;
}

void MainWnd::WatchSessionLock() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  session_lock_ = platform::MakeSessionLockSource();
  const std::optional<bool> locked = session_lock_->QueryLocked();
  if (!locked)
    LOG_MAIN << "Info: MainWnd::Create: the session's lock state is not known; taken as unlocked";
  if (game_input_)
    game_input_->set_console_locked(locked.value_or(false));
  // Changes come from the source's thread: posted to this window.
  session_lock_->Watch([hwnd = hwnd_](bool now_locked) {
    platform::PostWindowMessage(hwnd, WM_WTSSESSION_CHANGE,
                                now_locked ? kSessionLock : kSessionUnlock, 0);
  });
}

void MainWnd::OpenLoginWindowLater() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (shut_down_ || login_retry_pending_)
    return;
  // Nobody saw the message: the login window comes back after a pause that
  // doubles with each failure in a row, up to a minute, so a login that
  // keeps failing (a refused result, a gateway that is down) does not keep
  // starting the login window.
  login_retry_ms_ =
      login_retry_ms_ == 0 ? kFirstLoginRetryMs : std::min(login_retry_ms_ * 2, kLastLoginRetryMs);
  LOG_MAIN << "Info: the login window opens again in " << login_retry_ms_ / 1000 << " s";
  login_retry_pending_ = rtc::SetTimer(hwnd_, kLoginRetryTimer, login_retry_ms_) != 0;
  if (!login_retry_pending_)
    OpenLoginWindow();
}

int MainWnd::OpenLoginWindow() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  if (login_retry_pending_) {
    rtc::KillTimer(hwnd_, kLoginRetryTimer);
    login_retry_pending_ = false;
  }
  if (shut_down_)
    return 0;
  if (page_ != 1) {
    // Signed in: the main page, at once when the window is hidden.
    ShowWindowPage(2, !platform::IsWindowVisible(hwnd_));
    BringToFront();
    return 0;
  }
  if (HasPendingMessage())
    return 0;
  GlobalCode code = vesk::OpenLoginWindow(ui_thread_id_, login_window_msg_id_);
  LOG_MAIN << "OpenLoginWindow() : " << EnumToString(code);
  return code;
}

void MainWnd::BringToFront() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  // Input queues are not attached on this platform; kept for the order.
  const uint32_t foreground = 0;
  platform::AttachThreadInput(ui_thread_id_, foreground, true);
  platform::SetForegroundWindow(hwnd_);
  platform::BringWindowToTop(hwnd_);
  platform::SetFocus(hwnd_);
  platform::AttachThreadInput(ui_thread_id_, foreground, false);
}

bool MainWnd::PreTranslateMessage(rtc::Msg* msg) {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  // A pending error is shown once while the signaling client is not connecting.
  std::u16string pending;
  if (SignalingState() <= 2 && TakePendingMessage(&pending)) {
    if (ShowMessageBox(hwnd_, pending, u"Vesk"))
      OpenLoginWindow();  // the person has read why and closed the box
    else
      OpenLoginWindowLater();
  }
  if (msg->hwnd == nullptr && msg->message == login_window_msg_id_) {
    HandleLoginWindowServerMessage(*msg);
    return true;
  }
  // Escape and the list keys of the notices and account pages.
  if (msg->message == WM_KEYDOWN && window_)
    return window_->OnKeyDown(static_cast<uint32_t>(msg->wParam));
  return false;
}

void MainWnd::HandleLoginWindowServerMessage(const rtc::Msg& msg) {
  auto code = static_cast<GlobalCode>(msg.wParam);
  std::unique_ptr<std::string> text;
  if (code == ELWSE_RETURN_OK)
    text = TakeLoginResultText(msg.lParam);
  TheLoginWindowServer().OnServerMessage();
  LOG_MAIN << "UI_THREAD_CALLBACK_FOR_LOGINWINDOWSERVER : " << EnumToString(code);
  if (code != ELWSE_RETURN_OK || !text)
    return;
  if (shut_down_) {
    LOG_MAIN << "Warning: a login result after the window ended is not taken";
    return;
  }

  FillLoginInfo(*text, &login_info_);
  LoginState& state = GetLoginState();
  if (SignalingState() == 1) {
    // Failing over: the stored session is no longer valid.
    DeleteRegistryValue(kAgentRegistryKey, u"veskSystemValSID");
    DeleteRegistryValue(kAgentRegistryKey, u"veskSystemValSSEC");
  } else {
    state.auto_login_result = login_info_[kLoginAuto] == "AUTO_TRUE";
  }
  if (!login_info_[kLoginToken].empty()) {
    state.login_token = login_info_[kLoginToken];
    ConnectSignaling();
  }
  if (login_info_[kLoginCafeIp] == "ISCAFEIP_TRUE") {
    state.cafe_ip = true;
    state.stay_signed_in = false;
    SetStaySignedInCheck(false);
  } else {
    state.cafe_ip = false;
  }
  if (login_info_[kLoginSessionRefresh] == "SESSION_REFRESH_TRUE")
    StoreLoginSession();
}

void MainWnd::StoreLoginSession() {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  WriteRegistryString(kAgentRegistryKey, u"veskSystemValSID",
                      platform::Utf8ToUtf16(login_info_[kLoginSessionId]));
  WriteRegistryString(kAgentRegistryKey, u"veskSystemValSSEC",
                      platform::Utf8ToUtf16(login_info_[kLoginSessionSecret]));
}

bool MainWnd::NeedsDrain() const {
  RTC_DCHECK_RUN_ON(&ui_sequence_);
  for (const auto& c : conductors_)
    if (c->peer_connection())
      return true;
  return SignalingState() >= 3;
}

int MainWnd::SignalingState() const {
  return peer_client_ ? peer_client_->state() : STATE_NOT_STARTED;
}

void MainWnd::ConnectSignaling() {
  if (peer_client_)
    peer_client_->Connect();
}

void MainWnd::StopSignaling() {
  if (peer_client_)
    peer_client_->StopClient();
}

}  // namespace vesk

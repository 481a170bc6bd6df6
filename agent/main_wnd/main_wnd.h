#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/login/login_info.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_memory.h"
#include "platform/window/window.h"
#include "rtc/base/ui_loop.h"

namespace vesk {

// Window class and title of the agent's window.
inline constexpr char16_t kMainWndClassName[] = u"WebRTC_MainWnd";
inline constexpr char16_t kMainWndTitle[] = u"Vesk";
inline constexpr int32_t kMainWndWidth = 300;
inline constexpr int32_t kMainWndHeight = 410;
// Sent by a second start of the agent: open the login window or show the window.
inline constexpr uint32_t kSecondInstanceMessage = 802;

// The agent's controller and main window state.
class MainWnd {
 public:
  explicit MainWnd(void* instance);
  ~MainWnd();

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
  // the login-window server's code, or 0 when nothing was opened.
  int OpenLoginWindow();

  // Stores the session id and secret of the last login result in the registry.
  void StoreLoginSession();

  // True while the shutdown must keep pumping messages (a peer connection is
  // still open or the signaling client is connecting or later).
  bool NeedsDrain() const;

  static LRESULT WndProc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l);
  bool OnMessage(uint32_t message, WPARAM w, LPARAM l, LRESULT* result);

  HWND hwnd() const { return hwnd_; }
  uint32_t ui_thread_id() const { return ui_thread_id_; }
  void set_ui_thread_id(uint32_t id) { ui_thread_id_ = id; }
  uint32_t login_window_msg_id() const { return login_window_msg_id_; }
  const LoginInfo& login_info() const { return login_info_; }
  int page() const { return page_; }

 private:
  // The signaling client's State (0 NOT_STARTED, 1 FAILOVER, 2 NOT_CONNECTED,
  // 3 CONNECTING and later).
  int SignalingState() const;
  // Hands the login token to the signaling client.
  void ConnectSignaling();
  void HandleLoginWindowServerMessage(const rtc::Msg& msg);
  bool CreateGameRegistry();

  void* instance_ = nullptr;
  HWND hwnd_ = nullptr;
  uint32_t ui_thread_id_ = 0;
  uint32_t login_window_msg_id_ = 0;
  int page_ = 1;
  int sub_page_ = 1;
  int overlay_ = 300;
  int viewer_kind_ = 0;
  LoginInfo login_info_;
  // Shared game registry "HVWQPIMM_DATA" and its mutex, for the whole run.
  std::unique_ptr<platform::SharedMemory> game_registry_;
  std::unique_ptr<platform::NamedMutex> game_registry_mutex_;
};

}  // namespace vesk

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/src/global_code.h"
#include "platform/base/scoped_fd.h"
#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"

namespace vesk {

// Thread message id of the login-window server's results (WM_APP + 10).
inline constexpr uint32_t kLoginWindowServerMessage = 0x8000 + 10;

// Wire words of the login window.
inline constexpr uint32_t kLoginKeepAlive = 501;
inline constexpr uint32_t kLoginResult = 0;
inline constexpr uint32_t kLoginResultMaxLength = 2039;

// The local TCP server that receives the login window's keep-alives and its
// one result, and starts the login-window program. One connection is served
// per listener; results are posted to the UI thread as thread messages with
// wParam = an ELWSE_ code and lParam = the socket error, 0, or (for
// ELWSE_RETURN_OK) an owned result text to collect with TakeLoginResultText.
//
// Only a loopback peer owned by the same user is served; any other peer is
// refused and the server keeps listening.
class LoginWindowServer {
 public:
  struct Options {
    std::string program = "vlg/vlg";  // relative to the working directory
    uint16_t first_port = 39282;
    uint16_t port_step = 5;
    int port_tries = 20;
    // Pause after starting the thread, before the program starts.
    int start_pause_ms = 250;
    // A message that has begun (a result's first word, say) must be whole
    // within this time, else the connection ends with ELWSE_RECV_FAILED.
    int message_timeout_ms = 10000;
    // Posts one result to the UI thread; the default is rtc::PostThreadMessage.
    std::function<void(uint32_t thread_id, uint32_t message, uintptr_t w, intptr_t l)> post;
    // The uid owning the other end of an accepted connection; the default
    // looks it up in the system's connection tables.
    std::function<std::optional<uint32_t>(int fd)> peer_uid;
  };

  LoginWindowServer();
  explicit LoginWindowServer(Options options);
  ~LoginWindowServer();  // stops and joins

  LoginWindowServer(const LoginWindowServer&) = delete;
  LoginWindowServer& operator=(const LoginWindowServer&) = delete;

  // Starts the listener and its thread when needed and the login-window
  // program with |program_args| followed by the port text. Answers
  // ELWSE_THREAD_RUNNING (a login window is connected: it is asked to come to
  // the front, nothing is started), ELWSE_SOCKET_FAILED, ELWSE_BIND_FAILED,
  // ELWSE_LISTEN_FAILED, ELWSE_CREATEPROCESS_FAILED or ELWSE_THREAD_RUN.
  // UI thread.
  GlobalCode Open(uint32_t ui_thread_id,
                  uint32_t message_id,
                  const std::vector<std::string>& program_args);

  // Unblocks and ends the server thread (sockets shut down and closed) and
  // joins it. Harmless when nothing runs. UI thread.
  void Stop();

  // The UI thread calls this for every server message it takes: it stops the
  // server that posted the message. A message left from a run that an Open
  // has since replaced does not stop the newer run.
  void OnServerMessage();

  // The chosen port as decimal text; empty when no listener was made.
  std::string port_text() const;

 private:
  enum class State { kIdle, kListening, kConnected, kFinished };

  GlobalCode StartListener();
  void ThreadMain(int listen_fd);
  void Serve(int conn_fd);
  void Post(GlobalCode code, intptr_t lparam);
  void CloseConnection();
  void Finish();

  Options options_;
  mutable rtc::Mutex mutex_;
  State state_ RTC_GUARDED_BY(mutex_) = State::kIdle;
  platform::ScopedFd listen_fd_ RTC_GUARDED_BY(mutex_);
  platform::ScopedFd conn_fd_ RTC_GUARDED_BY(mutex_);
  bool stopping_ RTC_GUARDED_BY(mutex_) = false;
  bool posted_ RTC_GUARDED_BY(mutex_) = false;  // this run posted its message
  // Posted by runs that a later Open replaced.
  int stale_messages_ RTC_GUARDED_BY(mutex_) = 0;
  uint32_t ui_thread_id_ RTC_GUARDED_BY(mutex_) = 0;
  uint32_t message_id_ RTC_GUARDED_BY(mutex_) = 0;
  std::string port_text_ RTC_GUARDED_BY(mutex_);
  std::thread thread_;  // started and joined by the UI thread
  std::atomic<bool> bring_to_front_{false};
};

// Takes the result text that an ELWSE_RETURN_OK message carries in lParam.
std::unique_ptr<std::string> TakeLoginResultText(intptr_t lparam);

// The sign-in address handed to the login-window program: |login_web| +
// "/hvlogin/signin?..." with the locale of |language_index| (1 ko_KR, 3 zh_TW,
// else en_US), the return scheme of |environment_index| (1 OP_MA: "hvmop",
// else "hvop") and the login application id.
std::string BuildSignInAddress(const std::string& login_web,
                               int language_index,
                               int environment_index,
                               const std::string& app_id);

// The process-wide server and the calls of the window: the program's
// arguments are "vesk-login", the sign-in address from the settings, and the
// port. Logs "Error: OpenLoginWindow: CreateProcess failed: " + errno on a
// failed start.
LoginWindowServer& TheLoginWindowServer();
GlobalCode OpenLoginWindow(uint32_t ui_thread_id, uint32_t message_id);
void StopLoginWindowServer();

}  // namespace vesk

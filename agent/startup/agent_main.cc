#include "agent/startup/agent_main.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <json/json.h>

#include "agent/gamelink/game_input.h"
#include "agent/main_wnd/login_state.h"
#include "agent/main_wnd/main_wnd.h"
#include "agent/main_wnd/message_box.h"
#include "agent/signaling/peer_connection_client.h"
#include "agent/signaling/proxy_connection_client.h"
#include "agent/startup/startup_values.h"
#include "agent/window/desktop_tray_host.h"
#include "agent/window/x11_display.h"
#include "common/src/config_values.h"
#include "common/src/encoder/hardware_encoders.h"
#include "common/src/logger.h"
#include "common/src/utilities.h"
#include "crash_reporter/hvcr.h"
#include "platform/base/paths.h"
#include "platform/base/process_info.h"
#include "platform/base/strconv.h"
#include "platform/base/temp_dir.h"
#include "platform/crash/crash_handler.h"
#include "platform/instance/single_instance.h"
#include "platform/power/keep_awake.h"
#include "platform/registry/registry_store.h"
#include "platform/window/window.h"
#include "rtc/base/field_trial.h"
#include "rtc/base/thread.h"
#include "rtc/base/ui_loop.h"

namespace vesk {
namespace {

constexpr char kInstanceName[] = "com_halvan_vesk_agent_pc_run";
// A second start waits this long for the running agent to take its request
// (the running agent does not handle messages while its update check runs).
constexpr uint32_t kSecondInstanceTimeoutMs = 5000;
// Longest time the shutdown keeps handling messages so that leaving rooms,
// unregistering and logging out can finish.
constexpr auto kDrainDeadline = std::chrono::seconds(10);
// Revision of the real-time layer, for the start-up line.
constexpr char kRtcRevision[] = "vesk-rtc-asio-gstreamer-webrtcbin";

// SIGINT and SIGTERM end the agent through its message loop: the handler
// writes the signal number into a pipe that the loop watches.
int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  if (g_signal_pipe[1] >= 0)
    (void)!write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

bool InstallStopSignals() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

void InstallCrashDumpHandlers() {
  if (platform::IsDebuggerAttached())
    return;
  const std::string& dir = platform::PrivateTempDir();
  if (dir.empty())
    return;  // no safe place for a dump (reason on stderr)
  const std::string path = dir + "vesk.dmp";
  // Every log line is already on disk; the handler only closes the files, with
  // nothing but system calls.
  platform::InstallCrashHandlers(path.c_str(), [](int) { CloseAllLogsForCrash(); });
}

// The crash-reporter library reads its server from the environment of its
// host: the agent's settings go there, unless the environment names one of
// its own (which then wins). Called before any other thread exists.
void HandCrashReportServerToLibrary(const AgentSettings& s) {
  auto fill = [](const char* name, const std::string& value) {
    const char* set = getenv(name);
    if (!value.empty() && !(set && *set))
      setenv(name, value.c_str(), 1);
  };
  fill("HVCR_SERVER_HOST", s.crash_report_server_host);
  fill("HVCR_SERVER_PORT",
       s.crash_report_server_port > 0 ? std::to_string(s.crash_report_server_port) : "");
  fill("HVCR_CA_FILE", s.crash_report_server_ca_file);
}

// In the RC environment (login_web holds the RC login host) the
// crash-reporter library starts here, which waits for its start-up requests,
// and is handed the agent's settings as the extra data of its reports. Its
// crash handler, installed after ours, hands a crash on to ours when it
// cannot write its own dump.
void StartCrashReporter() {
  const AgentSettings& s = Settings();
  if (s.crash_reporter_rc_marker.empty() ||
      s.login_web.find(s.crash_reporter_rc_marker) == std::string::npos)
    return;
  HandCrashReportServerToLibrary(s);
  if (!InitCrashReporter(s.crash_reporter_app_id.c_str(), nullptr, nullptr, nullptr, nullptr))
    return;
  Json::Value extra(Json::objectValue);
  const std::string program = platform::ExecutablePath();
  extra["ProcessName"] = program.substr(program.rfind('/') + 1);
  extra["host"] = s.host;
  extra["port"] = s.port;
  extra["login_Web"] = s.login_web;
  extra["VeskSignalingType"] = s.signaling_type;
  extra["NotifySignalingType"] = s.notify_signaling_type;
  extra["VeskMultiRoomType"] = s.support_multi_room;
  extra["manual_mltiroom_list"] = s.support_multi_room_list;
  extra["VeskDisableAutomaticResize"] = s.disable_automatic_resize;
  extra["VeskCpuAdaptation"] = s.cpu_adaptation;
  extra["VeskPrerendererSmoothing"] = s.prerenderer_smoothing;
  extra["VeskDegradationPreference"] = s.degradation_preference;
  extra["VeskPlayoutDelayMinMs"] = s.playout_delay_min_ms;
  extra["VeskPlayoutDelayMaxMs"] = s.playout_delay_max_ms;
  extra["VeskEnableHardwareEncoding"] = s.enable_hardware_encoding;
  extra["VeskUseForceIdr"] = s.use_force_idr;
  SetAppExtraData(Json::writeString(Json::StreamWriterBuilder(), extra).c_str());
}

// Exits with |code| after closing the logs.
int EndWith(int code) {
  platform::SetRegistryErrorReporter(nullptr);
  CloseAllLogs();
  return code;
}

// The agent's parts that exist for the whole run, torn down in a fixed order.
class Agent {
 public:
  int Run();

 private:
  // Nothing when the agent is up and runs its loop; else the exit code.
  std::optional<int> StartUp();
  // The controller sees each message first; what it leaves is dispatched.
  void HandleMessage(rtc::Msg* msg);
  void MainLoop();
  void Drain();
  void OnStopSignalReadable();
  // Ends the run as the window's Close does: the window goes, the loop ends
  // and the drain leaves the rooms and the gateway.
  void StopInOrder();
  void WatchSecondInstances();
  // The proxy client (which connects to the local proxy at once) and the
  // signaling client (which waits for a login result), wired to the
  // controller.
  void CreateSignalingClients();
  // The Conductors first (they report to the signaling client while they
  // close), then the signaling client, then the proxy client.
  void ReleaseSignalingClients();
  // Releases the window, the controller and the single-instance hold.
  void TearDown();

  std::unique_ptr<platform::SingleInstance> instance_;
  // Keeps the machine and the display awake from the started line on.
  platform::KeepAwake keep_awake_;
  std::unique_ptr<MainWnd> main_wnd_;
  std::unique_ptr<ProxyConnectionClient> proxy_client_;
  std::unique_ptr<PeerConnectionClient> peer_client_;
  int instance_watch_ = 0;
  int signal_watch_ = 0;
};

int Agent::Run() {
  if (std::optional<int> code = StartUp()) {
    TearDown();
    return EndWith(*code);
  }
  MainLoop();
  Drain();
  // Shutdown: the keep-awake request first, then the clients, the window and
  // the controller, the single-instance hold and last the logs.
  keep_awake_.Release();
  ReleaseSignalingClients();
  TearDown();
  LOG_MAIN << "Info: Stopped";
  return EndWith(0);
}

void Agent::TearDown() {
  if (signal_watch_ || instance_watch_) {
    rtc::UiLoop* loop = rtc::UiLoop::Current();
    if (signal_watch_)
      loop->UnwatchFd(signal_watch_);
    if (instance_watch_)
      loop->UnwatchFd(instance_watch_);
    signal_watch_ = instance_watch_ = 0;
  }
  // A start that ends early still has its window, which must not outlive the
  // controller it calls.
  if (main_wnd_ && main_wnd_->hwnd())
    platform::DestroyWindow(main_wnd_->hwnd());
  main_wnd_.reset();
  window::StopUsingDesktopTray();
  instance_.reset();
}

std::optional<int> Agent::StartUp() {
  // 1. Working directory: the program's folder.
  const std::string program_dir = platform::ExecutableDir();
  if (!program_dir.empty() && chdir(program_dir.c_str()) != 0) {
    // Settings and helper programs are then looked up from where we are.
  }
  // 2. Crash dumps, unless a debugger is attached.
  InstallCrashDumpHandlers();
  // 3. Settings.
  LoadSettings();
  StartCrashReporter();
  // 4. Logs.
  const AgentSettings& settings = Settings();
  const bool no_adapter = GetMacAddressText().empty();
  if (no_adapter && !settings.is_unencrypt) {
    // Said here in full: the logs that would say it cannot be opened.
    std::fprintf(stderr,
                 "vesk: no network adapter with a hardware address was found (loopback does not "
                 "count); the agent needs one: its device identity and the key of its logs are "
                 "made from the first adapter's address\n");
    return -1;
  }
  if (!OpenAllLogs(settings.console_log))
    return -1;
  // The registry store's troubles go to the main log from here on.
  platform::SetRegistryErrorReporter([](const std::string& line) { LOG_MAIN << line; });
  WriteSettingsLog();
  if (no_adapter)
    LOG_MAIN << "Warning: No network adapter with a hardware address (loopback does not count): "
                "the device identity has no address to be made from";
  // 5. Stop conditions of "config.ini".
  if (settings.proxy_port == 0) {
    LOG_MAIN << "Error: No proxy port in config(key: proxy_port)";
    return 0;
  }
  if (settings.host.empty()) {
    LOG_MAIN << "Error: No server host in config(key: host)";
    return 0;
  }
  if (settings.port == 0) {
    LOG_MAIN << "Error: No server port in config(key: port)";
    return 0;
  }
  std::string missing = CheckRequiredSettings(settings);
  if (!missing.empty()) {
    LOG_MAIN << "Error: " << missing;
    return 0;
  }
  // 6. DPI awareness has nothing to set here; the window asks the display.
  // 7. Single instance.
  bool already_running = false;
  std::string instance_error;
  instance_ = platform::SingleInstance::Acquire(kInstanceName, &already_running, &instance_error);
  if (!instance_) {
    if (already_running) {
      if (!platform::SingleInstance::SendToRunningInstance(kInstanceName, kSecondInstanceMessage,
                                                           kSecondInstanceTimeoutMs))
        LOG_MAIN << "Warning: The running agent did not take the start request";
      return 0;
    }
    LOG_MAIN << "Error: Single instance lock failed: " << instance_error;
    return 0;
  }
  // 8. Registry values; 9. start-up values; 10. revision line.
  ReadRegistrySettings();
  InitStartupValues();
  LOG_MAIN << "Rtc version:" << kRtcRevision;
  // 11. The UI thread's loop also runs the real-time layer's posted work and sockets.
  rtc::Thread::WrapCurrent();
  rtc::UiLoop* loop = rtc::UiLoop::Current();
  // 12. Field trials, handed to the real-time layer.
  ApplyFieldTrials();
  if (!rtc::field_trial::InitFieldTrialsFromString(FieldTrialString().c_str()))
    LOG_MAIN << "Error: field trials not installed: " << FieldTrialString();
  // 13. The controller, told the UI thread's id for the login-window server.
  main_wnd_ = std::make_unique<MainWnd>(nullptr);
  main_wnd_->set_ui_thread_id(rtc::GetCurrentThreadId());
  // 14. The window (on the user's X display when there is one), and its
  // notification-area icon on the desktop's session bus. Without its
  // display the agent ends in order.
  window::UseX11DisplayWhenThere([this] {
    LOG_MAIN << "Info: Stopping, the X display is gone";
    StopInOrder();
  });
  window::UseDesktopTrayWhenThere();
  if (!main_wnd_->CreateMainWindow()) {
    LOG_MAIN << "Error: Main window creation failed";
    return -1;
  }
  if (InstallStopSignals()) {
    signal_watch_ = loop->WatchFd(g_signal_pipe[0], [this] { OnStopSignalReadable(); });
  }
  WatchSecondInstances();
  // 15. Installed-path check.
  const std::string program_folder = ProgramFolderOf(platform::ExecutablePath());
  if (!InstallPathMatches(program_folder, Settings().install_path)) {
    ShowMessageBox(main_wnd_->hwnd(), u"Install path not matched", u"Error");
    return 0;
  }
  // 16. Update check.
  if (main_wnd_->CheckForUpdate())
    return 0;
  // 17. The controller's set-up, which opens the login window.
  if (!main_wnd_->Create())
    return -1;
  // 18. Started line.
  LOG_MAIN << "Info: Started (" << Settings().host << "/" << Settings().os_version_text << "/"
           << BuildStamp() << ") " << rtc::GetCurrentThreadId();
  // 19. The machine and the display stay awake while the agent runs (best
  // effort: a system without an inhibitor keeps its own power settings).
  if (!keep_awake_.Acquire())
    LOG_MAIN << "Warning: No keep-awake request on this system (systemd-inhibit missing, or "
                "refused without a session manager)";
  // 20-21. The two clients.
  CreateSignalingClients();
  return std::nullopt;
}

void Agent::CreateSignalingClients() {
  // The streaming sessions the signaling client makes may choose the
  // hardware encoders.
  RegisterHardwareEncoders();
  proxy_client_ = std::make_unique<ProxyConnectionClient>(main_wnd_.get());
  ProxyConnectionClient* proxy = proxy_client_.get();
  main_wnd_->set_proxy_event_sink(
      [proxy](EventMessageType type, const std::string& key, const std::string& value) {
        proxy->NotifyEvent(type, key, value);
      });
  main_wnd_->set_launcher_key_source([proxy] { return proxy->proxy_text(); });
  peer_client_ = std::make_unique<PeerConnectionClient>(main_wnd_.get());
  LoginState& login = GetLoginState();
  peer_client_->set_login_source({&login.login_token, &login.auto_login_result, &login.cafe_ip});
  MainWnd* window = main_wnd_.get();
  peer_client_->set_game_link(
      {window->game_input(), [window](Conductor* c) { window->ReadGameMessages(c); }});
  main_wnd_->set_game_link_client(peer_client_.get());
}

void Agent::ReleaseSignalingClients() {
  if (main_wnd_) {
    main_wnd_->ClearConductors();
    main_wnd_->set_game_link_client(nullptr);
    main_wnd_->set_proxy_event_sink(nullptr);
    main_wnd_->set_launcher_key_source(nullptr);
  }
  peer_client_.reset();
  proxy_client_.reset();
}

void Agent::WatchSecondInstances() {
  // Another start's message, handled before that start is answered, so it
  // goes on (and ends) only once the window has acted on it.
  auto handle = [](uint32_t message) {
    if (message != kSecondInstanceMessage)
      return;
    LOG_MAIN << "Info: Another start of the agent asked for the window";
    // Sent to the window titled "Vesk", whichever class it has.
    if (HWND hwnd = platform::FindWindow(nullptr, kMainWndTitle))
      rtc::SendMessage(hwnd, kSecondInstanceMessage, 0, 0);
  };
  rtc::UiLoop* loop = rtc::UiLoop::Current();
  instance_watch_ = loop->WatchFd(instance_->listen_fd(), [this, handle] {
    // Every start that is waiting, in turn.
    while (instance_->AcceptMessage(handle).has_value()) {
    }
  });
}

void Agent::OnStopSignalReadable() {
  unsigned char signo = 0;
  bool got = false;
  while (read(g_signal_pipe[0], &signo, 1) == 1)
    got = true;
  if (!got)
    return;
  LOG_MAIN << "Info: Stopping on signal " << static_cast<int>(signo);
  StopInOrder();
}

void Agent::StopInOrder() {
  // As the window's Close: the user's own end, which the gateway is told.
  if (main_wnd_ && main_wnd_->hwnd())
    main_wnd_->Quit();
  else
    rtc::PostQuitMessage(0);
}

void Agent::HandleMessage(rtc::Msg* msg) {
  if (!main_wnd_->PreTranslateMessage(msg)) {
    rtc::TranslateMessage(msg);
    rtc::DispatchMessage(msg);
  }
}

void Agent::MainLoop() {
  rtc::Msg msg;
  while (rtc::GetMessage(&msg))
    HandleMessage(&msg);
}

void Agent::Drain() {
  if (!main_wnd_->NeedsDrain())
    return;
  const auto deadline = std::chrono::steady_clock::now() + kDrainDeadline;
  bool done = rtc::PumpMessagesUntil(
      deadline, [this] { return main_wnd_->NeedsDrain(); },
      [this](rtc::Msg* msg) { HandleMessage(msg); });
  if (!done && main_wnd_->NeedsDrain())
    LOG_MAIN << "Warning: Shutdown did not finish leaving the gateway in time";
}

}  // namespace

int RunAgent() {
  Agent agent;
  return agent.Run();
}

}  // namespace vesk

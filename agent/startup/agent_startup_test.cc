// Runs the built agent in a folder of its own, with its own settings,
// registry and private temporary folder, against the login-window and
// updater stand-ins.
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "crash_reporter/host_test_support.h"
#include "gtest/gtest.h"
#include "platform/base/strconv.h"
#include "platform/process/spawn.h"
#include "platform/registry/registry_store.h"
#include "platform/test_support/private_xvfb.h"
#include "platform/test_support/wait.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kAgentKey[] = u"Software\\HALVAN\\Vesk";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec)
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// One installation of the agent: program folder, registry, temporary folder.
class AgentInstall {
 public:
  explicit AgentInstall(const std::string& name) {
    const fs::path build = std::getenv("VESK_BUILD_DIR");
    root_ = fs::current_path() / ("agent_startup_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(root_);
    fs::create_directories(program());
    fs::create_directories(root_ / "registry");
    fs::create_directory(temp());
    fs::permissions(temp(), fs::perms::owner_all, fs::perm_options::replace);
    // The runtime folder, where shared memory lives, goes with the test.
    fs::create_directory(runtime());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    Place(build / "bin" / "vesk", program() / "vesk");
    Place(build / "bin" / "vlg" / "vlg", program() / "vlg" / "vlg");
    Place(build / "bin" / "updater" / "updater", program() / "updater" / "updater");
    config_ = {
        {"is_unencrypt", "true"},
        {"proxy_port", "20278"},
        {"host", "127.0.0.1"},
        {"port", "6600"},
        {"login_web", "http://127.0.0.1:1"},
        {"string_protection_guid", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
        {"elevation_command", Script("elevate", "exec \"$@\"")},
    };
    env_ = {
        {"VESK_REGISTRY_ROOT", (root_ / "registry").string()},
        {"VESK_TEMP_DIR", temp().string() + "/"},
        {"VLG_LOG", (root_ / "vlg.log").string()},
        {"VLG_STEPS", "keepalive;result tok$^$$^$$^$Name"},
        {"UPDATER_LOG", (root_ / "updater.log").string()},
        {"UPDATER_EXIT", "1"},
        {"VESK_SHM_NAMESPACE", "agent_startup_" + std::to_string(getpid()) + "_" + name},
        {"XDG_RUNTIME_DIR", runtime().string()},
        // Nobody answers a message box here: the agents keep their windows
        // off the test run's display (the window's own tests have theirs).
        {"VESK_WINDOW", "headless"},
    };
    // The keep-awake request goes to a stand-in of systemd-inhibit that
    // records its arguments and then becomes the command it holds the lock for.
    fs::create_directories(root_ / "path");
    const fs::path inhibit_log = root_ / "inhibit.log";
    std::ofstream(root_ / "path" / "systemd-inhibit")
        << "#!/bin/sh\necho \"$$ $@\" > " << inhibit_log.string()
        << "\nwhile [ \"${1#--}\" != \"$1\" ]; do shift; done\n"
        << "exec \"$@\" </dev/null >/dev/null 2>&1\n";
    chmod((root_ / "path" / "systemd-inhibit").c_str(), 0700);
    const char* path = std::getenv("PATH");
    env_["PATH"] = (root_ / "path").string() + ":" + (path ? path : "/usr/bin:/bin");
    SetInstallPath(program().string());
  }
  ~AgentInstall() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int code;
      platform::WaitForExit(pid_, 5000, &code);
    }
    if (!::testing::Test::HasFailure())
      fs::remove_all(root_);
  }

  fs::path program() const { return root_ / "program"; }
  fs::path temp() const { return root_ / "temp"; }
  fs::path runtime() const { return root_ / "run"; }
  fs::path root() const { return root_; }
  std::map<std::string, std::string>& config() { return config_; }
  std::map<std::string, std::string>& env() { return env_; }
  // A program that starts the agent (it ends by becoming the agent), with
  // its arguments before the agent's path.
  void set_launcher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

  std::string Script(const std::string& name, const std::string& body) {
    fs::path path = root_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0700);
    return path.string();
  }

  void SetInstallPath(const std::string& path) {
    WithEnv([&] {
      platform::RegistryWriteString(platform::RegistryRoot::kLocalMachine, kAgentKey, u"Path",
                                    platform::Utf8ToUtf16(path));
    });
  }
  std::u16string ReadUserValue(const std::u16string& name) {
    std::u16string value;
    WithEnv([&] {
      platform::RegistryReadString(platform::RegistryRoot::kCurrentUser, kAgentKey, name, &value);
    });
    return value;
  }

  // Starts the agent; the test process's environment carries the settings
  // to the child for the moment of the start.
  int Start() {
    pid_ = StartAnother();
    return pid_;
  }
  // Starts one more agent of this installation; its pid.
  int StartAnother() {
    std::ofstream out(program() / "config.ini");
    for (const auto& [key, value] : config_)
      out << key << "=" << value << "\n";
    out.close();
    platform::SpawnResult started;
    WithEnv([&] {
      if (launcher_.empty()) {
        started = platform::SpawnProcess((program() / "vesk").string(), {});
      } else {
        std::vector<std::string> args(launcher_.begin() + 1, launcher_.end());
        args.push_back((program() / "vesk").string());
        started = platform::SpawnProcess(launcher_[0], args);
      }
    });
    EXPECT_TRUE(started.started);
    return started.pid;
  }
  // Waits for the agent to end; its exit status, or -1000 on time-out.
  int Wait(uint32_t timeout_ms = test::kHangBoundMs) {
    int code = 0;
    if (platform::WaitForExit(pid_, timeout_ms, &code) != platform::WaitStatus::kExited)
      return -1000;
    pid_ = -1;
    return code;
  }
  int Run() {
    Start();
    return Wait();
  }
  void Signal(int signo) { kill(pid_, signo); }

  std::string MainLog() const { return ReadFile(temp() / "v1aN.log"); }
  // "<pid of the inhibitor> <its arguments>" once the agent asked to stay awake.
  std::string InhibitLog() const { return ReadFile(root_ / "inhibit.log"); }
  // The process id of the keep-awake request, once it was made (else 0).
  int WaitForInhibitor() const {
    std::string inhibit;
    test::WaitUntil([&] {
      inhibit = InhibitLog();
      return inhibit.find('\n') != std::string::npos;
    });
    return std::atoi(inhibit.c_str());
  }
  std::string VlgLog() const { return ReadFile(root_ / "vlg.log"); }
  bool WaitForLog(const std::string& text, int count = 1) const {
    return test::WaitUntil([&] {
      std::string log = MainLog();
      int seen = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++seen;
      return seen >= count;
    });
  }

 private:
  void WithEnv(const std::function<void()>& fn) {
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [key, value] : env_) {
      const char* old = std::getenv(key.c_str());
      saved[key] = old ? std::optional<std::string>(old) : std::nullopt;
      setenv(key.c_str(), value.c_str(), 1);
    }
    fn();
    for (const auto& [key, value] : saved) {
      if (value)
        setenv(key.c_str(), value->c_str(), 1);
      else
        unsetenv(key.c_str());
    }
  }

  fs::path root_;
  std::map<std::string, std::string> config_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> launcher_;
  int pid_ = -1;
};

TEST(AgentStartupTest, StopConditionsOfTheSettings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> config;
    const char* line;
    const char* absent;
  } cases[] = {
      {"proxy_port",
       {{"proxy_port", "0"}, {"host", ""}},
       "Error: No proxy port in config(key: proxy_port)",
       "No server host"},
      {"host", {{"host", ""}}, "Error: No server host in config(key: host)", nullptr},
      {"port", {{"port", "0"}}, "Error: No server port in config(key: port)", nullptr},
      {"guid",
       {{"string_protection_guid", ""}},
       "Error: config.ini: string_protection_guid is missing",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInstall agent(std::string("stop_") + c.name);
    for (const auto& [key, value] : c.config)
      agent.config()[key] = value;
    EXPECT_EQ(agent.Run(), 0);
    std::string log = agent.MainLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (c.absent) {
      EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("Info: Started"), std::string::npos);
    EXPECT_FALSE(fs::exists(agent.root() / "vlg.log"));      // no login window
    EXPECT_FALSE(fs::exists(agent.root() / "inhibit.log"));  // nothing kept awake
  }
}

TEST(AgentStartupTest, LogsThatCannotBeOpenedEndTheStart) {
  AgentInstall agent("no_logs");
  // No private folder can be made below a file.
  std::ofstream(agent.root() / "file") << "x";
  agent.env()["VESK_TEMP_DIR"] = (agent.root() / "file" / "temp").string() + "/";
  EXPECT_EQ(agent.Run(), 255);  // exit code -1
  EXPECT_FALSE(fs::exists(agent.root() / "vlg.log"));
}

// Encrypted logs and no network adapter but loopback (a network namespace of
// its own): the start ends at once with one line that says what is missing.
TEST(AgentStartupTest, NoNetworkAdapterIsSaidInOneLine) {
  if (geteuid() != 0 || system("unshare -n true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs a network namespace of its own";
  AgentInstall agent("no_adapter");
  agent.config()["is_unencrypt"] = "false";
  agent.config()["log_key_suffix"] = "7C3A";
  agent.set_launcher({"/usr/bin/unshare", "-n"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(agent.Run(), 255);  // exit code -1
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "vesk: no network adapter with a hardware address was found (loopback does not "
            "count); the agent needs one: its device identity and the key of its logs are made "
            "from the first adapter's address\n");
  EXPECT_FALSE(fs::exists(agent.root() / "vlg.log"));
}

TEST(AgentStartupTest, LoginResultFromTheLoginWindowThenStopOnSignal) {
  AgentInstall agent("login");
  agent.env()["VLG_STEPS"] =
      "keepalive;result tok-secret$^$$^$$^$Name$^$sid-1$^$ssec-secret$^$AVAILABLE_TRUE"
      "$^$ISCAFEIP_FALSE$^$SESSION_REFRESH_TRUE$^$AUTO_TRUE";
  const int pid = agent.Start();
  ASSERT_TRUE(agent.WaitForLog(
      "UI_THREAD_CALLBACK_FOR_LOGINWINDOWSERVER : GlobalCode::ELWSE_RETURN_OK (15011)"))
      << agent.MainLog();
  // The machine is kept awake while the agent runs, for as long as it lives.
  ASSERT_TRUE(agent.WaitForLog("Info: Started"));
  const int inhibitor = agent.WaitForInhibitor();
  ASSERT_GT(inhibitor, 0);
  std::string inhibit = agent.InhibitLog();
  EXPECT_NE(inhibit.find(" --what=sleep:idle "), std::string::npos) << inhibit;
  EXPECT_NE(inhibit.find(" --pid=" + std::to_string(pid) + " "), std::string::npos) << inhibit;
  EXPECT_EQ(kill(inhibitor, 0), 0);
  // The refreshed session was stored.
  test::WaitUntil([&] {
    return agent.ReadUserValue(u"veskSystemValSID") == u"sid-1" &&
           agent.ReadUserValue(u"veskSystemValSSEC") == u"ssec-secret";
  });
  EXPECT_EQ(agent.ReadUserValue(u"veskSystemValSID"), u"sid-1");
  EXPECT_EQ(agent.ReadUserValue(u"veskSystemValSSEC"), u"ssec-secret");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  // Released at shutdown: the request has ended.
  EXPECT_EQ(kill(inhibitor, 0), -1);
  // Not staying signed in: the session is forgotten at the end, and the
  // login-window program asked to end it.
  EXPECT_EQ(agent.ReadUserValue(u"veskSystemValSID"), u"");
  EXPECT_EQ(agent.ReadUserValue(u"veskSystemValSSEC"), u"");
  test::WaitUntil(
      [&] { return agent.VlgLog().find("argv [sessionIDdelete] [sid-1]") != std::string::npos; });
  EXPECT_NE(agent.VlgLog().find("argv [sessionIDdelete] [sid-1]"), std::string::npos)
      << agent.VlgLog();
  std::string log = agent.MainLog();
  EXPECT_NE(log.find("Info: No need update"), std::string::npos);
  EXPECT_NE(log.find("OpenLoginWindow() : GlobalCode::ELWSE_THREAD_RUN (15006)"),
            std::string::npos);
  EXPECT_NE(log.find("Info: Started (127.0.0.1/"), std::string::npos);
  EXPECT_NE(log.find("Info: Stopped"), std::string::npos);
  // Secrets of the login result never reach the log.
  EXPECT_EQ(log.find("tok-secret"), std::string::npos);
  EXPECT_EQ(log.find("ssec-secret"), std::string::npos);
  std::string vlg = agent.VlgLog();
  EXPECT_NE(vlg.find("argv [vesk-login] [http://127.0.0.1:1/hvlogin/signin?"), std::string::npos);
  EXPECT_NE(vlg.find("answer 0\nanswer 0\n"), std::string::npos) << vlg;
}

// No gateway key in config.ini and a login window that signs in whenever it
// is opened (ending after its result, or staying open as the real one
// does): the sign-in stops before the gateway with the reason, and the login
// window comes back at most at the pace of its back-off (1 s, then 2 s, ...),
// not as soon as it has answered.
TEST(AgentStartupTest, WithoutAGatewayKeyTheSignInStopsAndIsNotTriedInALoop) {
  const std::string result = "result tok-1$^$$^$$^$Name";
  const struct {
    const char* name;
    std::string steps;
  } windows[] = {{"ends", "keepalive;" + result},
                 {"stays", "keepalive;" + result + ";keepalives 200"}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    AgentInstall agent(std::string("no_key_") + w.name);
    agent.env()["VLG_STEPS"] = w.steps;
    agent.Start();
    const std::string stopped =
        "Error: Sign-in stopped: No gateway key in config(key: gateway_public_key)";
    ASSERT_TRUE(agent.WaitForLog(stopped)) << agent.MainLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    auto count = [](const std::string& text, const std::string& what) {
      int n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
      return n;
    };
    const std::string log = agent.MainLog();
    const int opened = count(agent.VlgLog(), "argv [vesk-login]");
    // At once, after 1 s and after 2 s more: three at the most in 4.5 s.
    EXPECT_GE(opened, 1);
    EXPECT_LE(opened, 3) << log;
    EXPECT_EQ(count(log, stopped), opened) << log;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
}

// Also from a folder so deep that the path of the agent's socket is longer
// than a socket address holds (a clone under a long path).
TEST(AgentStartupTest, SecondStartSignalsTheRunningAgent) {
  struct Case {
    const char* folder;
    bool deep;
  } cases[] = {{"second", false},
               {"second_from_a_folder_whose_path_is_longer_than_a_socket_address_holds", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    AgentInstall agent(c.folder);
    if (c.deep) {
      ASSERT_GE((agent.temp() / "com_halvan_vesk_agent_pc_run.sock").string().size(),
                sizeof(sockaddr_un::sun_path));
    }
    // A result without a token: the agent stays signed out and does not try
    // the gateway (whose failure would queue a notice instead of the window).
    agent.env()["VLG_STEPS"] = "keepalive;result $^$user";
    agent.Start();
    ASSERT_TRUE(agent.WaitForLog("UI_THREAD_CALLBACK_FOR_LOGINWINDOWSERVER")) << agent.MainLog();

    // The same installation started again hands its request over and ends.
    int second = agent.StartAnother();
    int code = -1;
    ASSERT_EQ(platform::WaitForExit(second, test::kHangBoundMs, &code),
              platform::WaitStatus::kExited);
    EXPECT_EQ(code, 0);
    // The running agent has opened its login window again (still signed out)
    // before the second start ended.
    std::string handled = agent.MainLog();
    EXPECT_NE(handled.find("Info: Another start of the agent asked for the window"),
              std::string::npos);
    size_t opened = handled.find("OpenLoginWindow() : GlobalCode::ELWSE_THREAD_RUN (15006)");
    ASSERT_NE(opened, std::string::npos);
    EXPECT_NE(handled.find("OpenLoginWindow() : GlobalCode::ELWSE_THREAD_RUN (15006)", opened + 1),
              std::string::npos)
        << handled;
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(), 0);
    // Only the first start got as far as its window.
    std::string log = agent.MainLog();
    size_t first = log.find("Rtc version:");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("Rtc version:", first + 1), std::string::npos);
  }
}

// The X display ends under the running agent (its server ended): the agent
// says why and ends in order, as on a stop signal, instead of being ended at
// once by Xlib.
TEST(AgentStartupTest, LostDisplayEndsTheAgentInOrder) {
  if (!test::PrivateXvfb::Available())
    GTEST_SKIP() << "no Xvfb";
  test::PrivateXvfb xvfb;
  ASSERT_TRUE(xvfb.Start());
  const std::string display = xvfb.display();
  AgentInstall agent("display");
  agent.env()["DISPLAY"] = display;
  agent.env()["VESK_WINDOW"] = "x11";
  agent.env()["VLG_STEPS"] = "keepalive;result $^$user";
  agent.Start();
  ASSERT_TRUE(agent.WaitForLog("Info: Started")) << agent.MainLog();
  xvfb.Stop();
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = agent.MainLog();
  EXPECT_NE(log.find("Error: the connection to the X display \"" + display + "\" was lost"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Info: Stopping, the X display is gone"), std::string::npos) << log;
  EXPECT_NE(log.find("Info: Stopped"), std::string::npos) << log;
}

TEST(AgentStartupTest, SecondStartDoesNotWaitForABusyAgent) {
  // The running agent handles no request while its update check runs (far
  // longer than the second start waits for its answer).
  AgentInstall agent("second_busy");
  agent.env()["UPDATER_DELAY_MS"] = "20000";
  agent.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(agent.root() / "updater.log"); }));
  int second = agent.StartAnother();
  int code = -1;
  ASSERT_EQ(platform::WaitForExit(second, test::kHangBoundMs, &code),
            platform::WaitStatus::kExited);
  EXPECT_EQ(code, 0);
  // It gave up while the running agent was still busy with its check.
  EXPECT_EQ(agent.MainLog().find("Info: No need update"), std::string::npos) << agent.MainLog();
  EXPECT_TRUE(agent.WaitForLog("Warning: The running agent did not take the start request"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST(AgentStartupTest, WrongInstallPathEndsTheStart) {
  AgentInstall agent("path");
  agent.SetInstallPath("/somewhere/else");
  EXPECT_EQ(agent.Run(), 0);
  std::string log = agent.MainLog();
  EXPECT_NE(log.find("Install path not matched"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(agent.root() / "vlg.log"));

  // The same folder written with trailing separators and in another case matches.
  AgentInstall again("path_case");
  std::string upper = again.program().string();
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  again.SetInstallPath(upper + "//");
  again.Start();
  ASSERT_TRUE(again.WaitForLog("Info: Started")) << again.MainLog();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

TEST(AgentStartupTest, AcceptedUpdateEndsTheAgentBeforeItsLoginWindow) {
  AgentInstall agent("update");
  agent.env()["UPDATER_EXIT"] = "0";
  EXPECT_EQ(agent.Run(), 0);
  std::string log = agent.MainLog();
  EXPECT_NE(log.find("Info: Message box [Vesk] A new update is available."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Info: Started"), std::string::npos);
  EXPECT_FALSE(fs::exists(agent.root() / "vlg.log"));
  test::WaitUntil([&] {
    return ReadFile(agent.root() / "updater.log").find("vesk-update-run") != std::string::npos;
  });
  EXPECT_NE(ReadFile(agent.root() / "updater.log").find("vesk-update-run"), std::string::npos);
}

// Shared memory lives in a folder of the user's own below the runtime folder.
// What a killed agent or game left there is removed at the next start; a
// folder that is not the user's own stops the start with the object and the
// reason in the log.
TEST(AgentStartupTest, SharedMemoryFolderIsSweptAndChecked) {
  AgentInstall agent("shm");
  const fs::path runtime = agent.runtime();
  const fs::path folder = runtime / "vesk-shm" / agent.env()["VESK_SHM_NAMESPACE"];
  agent.Start();
  ASSERT_TRUE(agent.WaitForLog("Info: Started")) << agent.MainLog();
  EXPECT_TRUE(fs::exists(folder / "HVWQPIMM_DATA"));
  agent.Signal(SIGKILL);
  agent.Wait();
  // A killed game's audio ring beside the killed agent's registry and mutex.
  std::ofstream(folder / "K1_HVS_LIVE%2Fu%2Fx%2F2_CI_AUDIO") << std::string(4096, 'a');
  fs::permissions(folder / "K1_HVS_LIVE%2Fu%2Fx%2F2_CI_AUDIO",
                  fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  agent.Start();
  ASSERT_TRUE(agent.WaitForLog("Info: Started", 2)) << agent.MainLog();
  EXPECT_NE(agent.MainLog().find("Info: MainWnd::Create: 3 shared-memory objects nobody held "
                                 "removed"),
            std::string::npos)
      << agent.MainLog();
  EXPECT_FALSE(fs::exists(folder / "K1_HVS_LIVE%2Fu%2Fx%2F2_CI_AUDIO"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_FALSE(fs::exists(folder / "HVWQPIMM_DATA"));  // the last holder took it away

  // Someone else's folder in its place (a link where root cannot give a
  // folder away).
  fs::remove_all(runtime / "vesk-shm");
  std::string reason = "belongs to another user";
  if (geteuid() == 0) {
    fs::create_directory(runtime / "vesk-shm");
    ASSERT_EQ(chown((runtime / "vesk-shm").c_str(), 65534, 65534), 0);
  } else {
    fs::create_directory_symlink("/tmp", runtime / "vesk-shm");
    reason = "is not a folder of its own";
  }
  EXPECT_EQ(agent.Run(), 255);
  const std::string log = agent.MainLog();
  EXPECT_NE(log.find("Error: MainWnd::Create: ERRORCODE_CREATEFILEMAPPING_ERROR (5) "
                     "HVWQPIMM_DATA: no private folder for shared memory (" +
                     (runtime / "vesk-shm").string() + " " + reason + ")"),
            std::string::npos)
      << log;
  fs::remove(runtime / "vesk-shm");
}

// True when |pid| has ended (gone, or a zombie nobody has collected yet).
bool ProcessEnded(int pid) {
  if (kill(pid, 0) != 0)
    return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

TEST(AgentStartupTest, CrashLeavesAPrivateDump) {
  AgentInstall agent("crash");
  agent.Start();
  ASSERT_TRUE(agent.WaitForLog("Info: Started")) << agent.MainLog();
  // A fault signal of the running agent, the way a bad memory access ends it.
  const int inhibitor = agent.WaitForInhibitor();
  agent.Signal(SIGSEGV);
  EXPECT_EQ(agent.Wait(), 128 + SIGSEGV);
  // The keep-awake request of a crashed agent does not outlive it.
  ASSERT_GT(inhibitor, 0);
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessEnded(inhibitor); }));
  const fs::path dump = agent.temp() / "vesk.dmp";
  ASSERT_TRUE(fs::exists(dump));
  EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Minidump header: "MDMP", version 0xA793, a stream directory with an
  // exception stream (type 6) that names the signal.
  std::string bytes = ReadFile(dump);
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 4), "MDMP");
  EXPECT_EQ(Le32(bytes, 4) & 0xFFFF, 0xA793u);
  uint32_t streams = Le32(bytes, 8), dir = Le32(bytes, 12);
  ASSERT_LE(dir + streams * 12ull, bytes.size());
  bool exception_found = false;
  for (uint32_t i = 0; i < streams; ++i) {
    uint32_t type = Le32(bytes, dir + 12 * i), rva = Le32(bytes, dir + 12 * i + 8);
    if (type != 6)
      continue;
    ASSERT_LE(rva + 12ull, bytes.size());
    EXPECT_EQ(Le32(bytes, rva + 8), static_cast<uint32_t>(SIGSEGV));  // ExceptionCode
    exception_found = true;
  }
  EXPECT_TRUE(exception_found);
}

TEST(AgentStartupTest, RcEnvironmentReportsItsRunsAndCrashesToTheCrashReportServer) {
  AgentInstall agent("rc");
  const std::string certs =
      std::string(std::getenv("VESK_BUILD_DIR")) + "/testing/crash_report_server/";
  const std::string server = (agent.root() / "server.jsonl").string();
  const std::string port_file = (agent.root() / "server.port").string();
  const pid_t server_pid =
      hvcr::testing::Spawn("/usr/bin/python3",
                           {std::string(std::getenv("VESK_SOURCE_DIR")) +
                                "/testing/crash_report_server/crash_report_server.py",
                            "--cert", certs + "server-cert.pem", "--key", certs + "server-key.pem",
                            "--port-file", port_file, "--log", server, "--lifetime-s", "120"},
                           {}, (agent.root() / "server.out").string());
  ASSERT_GT(server_pid, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(port_file); }));
  agent.config()["test_login_type"] = "RC";
  agent.env()["XDG_STATE_HOME"] = (agent.root() / "state").string();
  agent.env()["NO_PROXY"] = "*";
  // The server as the agent's settings name it.
  agent.config()["crash_report_server_host"] = "127.0.0.1";
  agent.config()["crash_report_server_port"] = ReadFile(port_file);
  agent.config()["crash_report_server_ca_file"] = certs + "server-cert.pem";
  // What the library did, for a failure to show.
  const fs::path library_log = agent.root() / "hvcr.log";
  agent.env()["HVCR_DEBUG_FILE"] = library_log.string();

  // The first run crashes; the library writes the dump and ends the agent.
  agent.Start();
  ASSERT_TRUE(agent.WaitForLog("Info: Started")) << agent.MainLog() << ReadFile(library_log);
  agent.Signal(SIGSEGV);
  EXPECT_EQ(agent.Wait(), 128 + SIGSEGV);
  EXPECT_FALSE(fs::exists(agent.temp() / "vesk.dmp"));
  // The next run reports it, with the crashed run's settings as its extra
  // data; the environment's port wins over the settings' (now wrong) one.
  agent.config()["crash_report_server_port"] = "9";
  agent.env()["HVCR_SERVER_PORT"] = ReadFile(port_file);
  agent.Start();
  ASSERT_TRUE(agent.WaitForLog("Info: Started", 2)) << agent.MainLog() << ReadFile(library_log);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  kill(server_pid, SIGKILL);
  waitpid(server_pid, nullptr, 0);

  std::vector<std::string> routes;
  Json::Value crash;
  for (const std::string& line : hvcr::testing::ReadLines(server)) {
    Json::Value entry;
    std::istringstream in(line);
    Json::CharReaderBuilder builder;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &entry, &errors)) << line;
    EXPECT_EQ(entry["problems"].size(), 0u) << line.substr(0, 2000);
    routes.push_back(entry["route"].asString());
    if (entry["route"].asString() == "crash")
      crash = entry;
  }
  EXPECT_EQ(routes, (std::vector<std::string>{"properties", "run-info", "properties", "crash",
                                              "run-info"}));
  EXPECT_EQ(crash["document"]["app"]["appId"].asString(), "com.halvan.hvcr.vesk.rc");
  const Json::Value& extra = crash["document"]["app"]["extra"];
  EXPECT_EQ(extra["ProcessName"].asString(), "vesk");
  EXPECT_EQ(extra["login_Web"].asString(), "http://127.0.0.5:18080");
  EXPECT_EQ(extra["port"].asInt(), 6600);
  EXPECT_TRUE(extra["VeskMultiRoomType"].asBool());
  EXPECT_EQ(crash["dump"]["exception_code"].asInt(), SIGSEGV);
}

}  // namespace
}  // namespace vesk

#pragma once

// Test support for runs of the library in host processes of their own: the
// crash-report server's stand-in (HTTPS on loopback, with a certificate the
// hosts trust through the CA-file setting) and the test host program, each
// test with a private state folder, registry and debug file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "gtest/gtest.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/test_support/wait.h"

namespace hvcr::testing {

inline std::string BuildDir() {
  const char* dir = getenv("VESK_BUILD_DIR");
  return dir && *dir ? dir : "..";
}

inline std::string SourceDir() {
  const char* dir = getenv("VESK_SOURCE_DIR");
  return dir && *dir ? dir : "../..";
}

inline std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline bool FileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

struct HostRun {
  int status = -1;  // exit code, or 128 + the signal that ended it
  std::string out;
  double seconds = 0;
};

// Starts `program` with `args` and `env` (added to a clean base), its
// standard output to `out_path`. Returns the pid.
inline pid_t Spawn(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env,
                   const std::string& out_path) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> all = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"NO_PROXY", "*"}, {"TZ", "Asia/Seoul"}};
  for (const auto& [k, v] : env)
    all[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : all)
    env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for `pid` at most `timeout_s`; kills it when it is still running.
inline int Reap(pid_t pid, double timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0)
      return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadText(path));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = vesk::test::TempRoot() + "/hvcr_host_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    certs_ = BuildDir() + "/testing/crash_report_server/";
    ASSERT_TRUE(FileExists(certs_ + "server-cert.pem"));
    SetScript(R"({})");
  }
  void TearDown() override {
    StopServer();
    std::error_code error;
    if (!::testing::Test::HasFailure())
      std::filesystem::remove_all(root_, error);
    else
      printf("kept %s\n", root_.c_str());
  }

  void StartServer(const std::string& cert = "server") {
    const std::string port_file = root_ + "/port";
    unlink(port_file.c_str());
    server_pid_ = Spawn("/usr/bin/python3",
                        {SourceDir() + "/testing/crash_report_server/crash_report_server.py",
                         "--cert", certs_ + cert + "-cert.pem", "--key", certs_ + cert + "-key.pem",
                         "--port-file", port_file, "--log", root_ + "/server.jsonl", "--script",
                         root_ + "/script.json", "--lifetime-s", "300"},
                        {}, root_ + "/server.out");
    ASSERT_GT(server_pid_, 0);
    ASSERT_TRUE(vesk::test::WaitUntil([&] { return FileExists(port_file); }))
        << ReadText(root_ + "/server.out");
    port_ = ReadText(port_file);
  }
  void StopServer() {
    if (server_pid_ > 0) {
      kill(server_pid_, SIGKILL);
      waitpid(server_pid_, nullptr, 0);
      server_pid_ = -1;
    }
  }
  void SetScript(const std::string& json) {
    std::ofstream(root_ + "/script.json.part") << json;
    rename((root_ + "/script.json.part").c_str(), (root_ + "/script.json").c_str());
  }

  std::map<std::string, std::string> HostEnv() const {
    return {{"XDG_STATE_HOME", root_ + "/state"},
            {"VESK_REGISTRY_ROOT", root_ + "/registry"},
            {"HVCR_SERVER_HOST", "127.0.0.1"},
            {"HVCR_SERVER_PORT", port_.empty() ? "9" : port_},
            {"HVCR_CA_FILE", certs_ + "server-cert.pem"},
            {"HVCR_DEBUG_FILE", root_ + "/debug.log"},
            {"HVCR_HTTP_TIMEOUT_MS", "10000"}};
  }

  // Runs the test host with `args`; `extra_env` adds to (or replaces) HostEnv().
  HostRun RunHost(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra_env = {},
                  double timeout_s = 60) {
    return RunProgram("hvcr_host", args, extra_env, timeout_s);
  }
  // The same for another host program of the test helpers.
  HostRun RunProgram(const std::string& name,
                     const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extra_env = {},
                     double timeout_s = 60) {
    std::map<std::string, std::string> env = HostEnv();
    for (const auto& [k, v] : extra_env)
      env[k] = v;
    const auto start = std::chrono::steady_clock::now();
    HostRun run;
    const pid_t pid =
        Spawn(BuildDir() + "/bin/test_helpers/" + name, args, env, root_ + "/host.out");
    EXPECT_GT(pid, 0);
    if (pid <= 0)
      return run;
    run.status = Reap(pid, timeout_s);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.out = ReadText(root_ + "/host.out");
    return run;
  }

  // The requests the server has seen, in order; each one's problems are
  // test failures.
  std::vector<Json::Value> Requests() {
    std::vector<Json::Value> requests;
    for (const std::string& line : ReadLines(root_ + "/server.jsonl")) {
      Json::Value entry;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::istringstream in(line);
      if (!Json::parseFromStream(builder, in, &entry, &errors)) {
        ADD_FAILURE() << "log line: " << line;
        continue;
      }
      for (const Json::Value& problem : entry["problems"])
        ADD_FAILURE() << entry["path"].asString() << ": " << problem.asString();
      requests.push_back(entry);
    }
    return requests;
  }
  std::vector<Json::Value> RequestsTo(const std::string& route) {
    std::vector<Json::Value> found;
    for (Json::Value& r : Requests()) {
      if (r["route"].asString() == route)
        found.push_back(r);
    }
    return found;
  }
  void ClearRequests() { unlink((root_ + "/server.jsonl").c_str()); }

  std::string DebugText() const { return ReadText(root_ + "/debug.log"); }
  std::string DataDir(const std::string& app_id) const {
    return root_ + "/state/Halvan/HvcrData/" + app_id;
  }
  // Names in the data folder with that extension.
  std::vector<std::string> FilesWith(const std::string& app_id, const std::string& extension) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(DataDir(app_id), error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > extension.size() + 1 &&
          name.compare(name.size() - extension.size() - 1, std::string::npos, "." + extension) == 0)
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::string certs_;
  std::string port_;
  pid_t server_pid_ = -1;
};

}  // namespace hvcr::testing

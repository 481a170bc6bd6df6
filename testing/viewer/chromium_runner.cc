#include "testing/viewer/chromium_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "platform/test_support/scratch_dir.h"

extern char** environ;

namespace vesk::viewer {

ChromiumRunner::~ChromiumRunner() {
  Stop();
}

std::string ChromiumRunner::FindBrowser() {
  if (const char* env = std::getenv("VESK_CHROMIUM"); env && *env && access(env, X_OK) == 0)
    return env;
  if (access("/usr/bin/chromium", X_OK) == 0)
    return "/usr/bin/chromium";
  return "";
}

bool ChromiumRunner::Start(const std::string& url,
                           const std::vector<std::string>& extra_flags,
                           bool devtools) {
  const std::string browser = FindBrowser();
  if (browser.empty() || pid_ > 0)
    return false;
  std::string dir_template = test::TempRoot() + "/vesk-chromium-XXXXXX";
  if (!mkdtemp(dir_template.data()))
    return false;
  // The browser's ends of the DevTools pipes close here once it has them.
  platform::ScopedFd commands_read, commands_write, answers_read, answers_write;
  if (devtools && (!platform::CreatePipe(&commands_read, &commands_write, O_CLOEXEC) ||
                   !platform::CreatePipe(&answers_read, &answers_write, O_CLOEXEC))) {
    std::filesystem::remove_all(dir_template);
    return false;
  }
  profile_dir_ = dir_template;
  // The browser makes a folder under TMPDIR for its singleton socket
  // ("org.chromium.Chromium.XXXXXX/SingletonSocket") and leaves it when it is
  // stopped: inside a folder of ours, it goes with it. Its socket's path must
  // fit a socket address (the browser aborts otherwise).
  browser_temp_ = profile_dir_;
  if (browser_temp_.size() + sizeof("/org.chromium.Chromium.XXXXXX/SingletonSocket") >
      sizeof(sockaddr_un::sun_path)) {
    std::string short_template = "/tmp/vesk-chromium-XXXXXX";
    browser_temp_ = mkdtemp(short_template.data()) ? short_template : "";
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0)
      env_text.push_back(*e);
  if (!browser_temp_.empty())
    env_text.push_back("TMPDIR=" + browser_temp_);
  std::vector<char*> envp;
  for (std::string& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {
      browser,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      "--no-pings",
      "--mute-audio",
      "--autoplay-policy=no-user-gesture-required",
      "--allow-loopback-in-peer-connection",
      "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,OptimizationHints",
      "--user-data-dir=" + profile_dir_,
  };
  if (geteuid() == 0)
    args.push_back("--no-sandbox");
  if (devtools)
    args.push_back("--remote-debugging-pipe");
  for (const auto& f : extra_flags)
    args.push_back(f);
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so all its children stop with it
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  if (!std::getenv("VESK_CHROMIUM_LOG"))
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  if (devtools) {
    // The browser reads its commands from fd 3 and answers on fd 4.
    posix_spawn_file_actions_adddup2(&files, commands_read.get(), 3);
    posix_spawn_file_actions_adddup2(&files, answers_write.get(), 4);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, browser.c_str(), &files, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (devtools) {
    to_browser_ = std::move(commands_write);
    from_browser_ = std::move(answers_read);
  }
  if (rc != 0)
    return false;
  pid_ = pid;
  return true;
}

Json::Value ChromiumRunner::Call(const std::string& method,
                                 const Json::Value& params,
                                 int timeout_ms,
                                 std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error)
      *error = why;
    return Json::Value();
  };
  if (!to_browser_.is_valid())
    return fail("no DevTools pipe");
  Json::Value command(Json::objectValue);
  const int id = next_id_++;
  command["id"] = id;
  command["method"] = method;
  command["params"] = params;
  if (!session_.empty())
    command["sessionId"] = session_;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string text = Json::writeString(writer, command);
  text.push_back('\0');  // each message ends with a NUL byte
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t n = write(to_browser_.get(), text.data() + sent, text.size() - sent);
    if (n <= 0)
      return fail("the DevTools pipe is closed");
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Answers and events, one NUL-ended message each; events are skipped.
    for (size_t end; (end = inbound_.find('\0')) != std::string::npos;) {
      const std::string message = inbound_.substr(0, end);
      inbound_.erase(0, end + 1);
      Json::Value answer;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
      if (!reader->parse(message.data(), message.data() + message.size(), &answer, &errors) ||
          !answer.isObject() || answer["id"].asInt() != id)
        continue;
      if (answer.isMember("error"))
        return fail(answer["error"]["message"].asString());
      return answer["result"];
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0)
      return fail("no answer to " + method + " in time");
    pollfd p{from_browser_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0)
      continue;
    char buffer[65536];
    const ssize_t n = read(from_browser_.get(), buffer, sizeof(buffer));
    if (n <= 0)
      return fail("the DevTools pipe is closed");
    inbound_.append(buffer, static_cast<size_t>(n));
  }
}

bool ChromiumRunner::AttachToPage(int timeout_ms) {
  session_.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const Json::Value targets = Call("Target.getTargets");
    for (const Json::Value& target : targets["targetInfos"]) {
      if (target["type"].asString() != "page")
        continue;
      Json::Value params(Json::objectValue);
      params["targetId"] = target["targetId"];
      params["flatten"] = true;
      const Json::Value attached = Call("Target.attachToTarget", params);
      if (attached.isMember("sessionId")) {
        session_ = attached["sessionId"].asString();
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

Json::Value ChromiumRunner::Evaluate(const std::string& expression, int timeout_ms) {
  Json::Value params(Json::objectValue);
  params["expression"] = expression;
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  const Json::Value result = Call("Runtime.evaluate", params, timeout_ms);
  if (result.isNull() || result.isMember("exceptionDetails"))
    return Json::Value();
  return result["result"]["value"];
}

void ChromiumRunner::Stop(int grace_ms) {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);  // whatever of its group is left
    if (!exited)
      waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  to_browser_.reset();
  from_browser_.reset();
  inbound_.clear();
  session_.clear();
  if (!browser_temp_.empty() && browser_temp_ != profile_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(browser_temp_, ec);
  }
  browser_temp_.clear();
  if (!profile_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_dir_, ec);
    profile_dir_.clear();
  }
}

}  // namespace vesk::viewer

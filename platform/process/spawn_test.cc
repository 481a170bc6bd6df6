#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/base/last_error.h"
#include "platform/base/process_info.h"
#include "platform/base/scoped_fd.h"
#include "platform/process/spawn.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/test_support/wait.h"

namespace vesk::platform {
namespace {

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string WriteScript(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  int RunToEnd(const std::string& path,
               const std::vector<std::string>& args,
               const std::string& working_dir = "") {
    const SpawnResult result = SpawnProcess(path, args, working_dir);
    EXPECT_TRUE(result.started) << path << " " << result.error;
    int code = -1;
    EXPECT_EQ(WaitForExit(result.pid, test::kHangBoundMs, &code), WaitStatus::kExited);
    return code;
  }
  const test::ScratchDir scratch_{"vesk_spawn_test"};
  const std::string dir_ = scratch_.path();
};

TEST_F(SpawnTest, ExitCodes) {
  EXPECT_EQ(RunToEnd("/bin/true", {}), 0);
  EXPECT_EQ(RunToEnd("/bin/false", {}), 1);
  EXPECT_EQ(RunToEnd("/bin/sh", {"-c", "exit 7"}), 7);
  EXPECT_EQ(RunToEnd("/bin/sh", {"-c", "kill -TERM $$"}), 128 + SIGTERM);

  const SpawnResult missing = SpawnProcess(dir_ + "/updater/updater", {"vesk-update-check"});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.pid, -1);
}

TEST_F(SpawnTest, ArgumentsArePassedAsTheyAre) {
  const std::string out = dir_ + "/args";
  // Every argument arrives whole and uninterpreted: blanks, quotes, '&', '$'.
  const std::vector<std::string> args = {
      "-c", "printf '%s|' \"$0\" \"$@\" > \"$OUT\"", "vlg", "a b", "x&y=1", "$(touch bad)", "'\"",
      ""};
  setenv("OUT", out.c_str(), 1);
  EXPECT_EQ(RunToEnd("/bin/sh", args), 0);
  unsetenv("OUT");
  EXPECT_EQ(ReadFile(out), "vlg|a b|x&y=1|$(touch bad)|'\"||");
  EXPECT_FALSE(access((dir_ + "/bad").c_str(), F_OK) == 0);
}

TEST_F(SpawnTest, WorkingFolderAndDescriptors) {
  const std::string work = dir_ + "/work";
  mkdir(work.c_str(), 0700);
  EXPECT_EQ(RunToEnd("/bin/sh", {"-c", "pwd > here"}, work), 0);
  EXPECT_EQ(ReadFile(work + "/here"), work + "\n");

  // A relative program path is taken relative to our folder, not the child's.
  const std::string script = WriteScript("rel.sh", "exit 5");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(RunToEnd("./rel.sh", {}, work), 5);
  EXPECT_EQ(RunToEnd("rel.sh", {}), 5);
  ASSERT_EQ(chdir(cwd), 0);

  // A descriptor left open without close-on-exec does not reach the child.
  const ScopedFd fd(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(fd.is_valid());
  const ScopedFd copy(dup2(fd.get(), 37));
  ASSERT_EQ(copy.get(), 37);
  EXPECT_EQ(RunToEnd("/bin/sh", {"-c", "test -e /proc/self/fd/37 && exit 1; exit 0"}), 0);
}

TEST_F(SpawnTest, BoundedWaitKillsNothing) {
  const SpawnResult sleeper = SpawnProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper.started);
  const auto start = std::chrono::steady_clock::now();
  int code = -1;
  EXPECT_EQ(WaitForExit(sleeper.pid, 100, &code), WaitStatus::kTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(ProcessIsAlive(sleeper.pid));
  EXPECT_EQ(WaitForExit(sleeper.pid, 0, &code), WaitStatus::kTimeout);

  KillProcess(sleeper.pid);
  EXPECT_EQ(WaitForExit(sleeper.pid, kInfiniteWait, &code), WaitStatus::kExited);
  EXPECT_EQ(code, 128 + SIGKILL);
  // Already collected, or never ours.
  EXPECT_EQ(WaitForExit(sleeper.pid, 100, &code), WaitStatus::kFailed);
  EXPECT_EQ(WaitForExit(1, 100, &code), WaitStatus::kFailed);
  EXPECT_EQ(WaitForExit(0, 100, &code), WaitStatus::kFailed);
}

TEST_F(SpawnTest, ElevationThroughTheConfiguredCommand) {
  const std::string log = dir_ + "/elevation.log";
  // A stand-in for pkexec: records its arguments, then becomes the program.
  const std::string grant = WriteScript("grant", "printf '%s|' \"$@\" > " + log + "\nexec \"$@\"");
  const std::string updater = WriteScript("updater", "exit 3");

  int pid = -1;
  EXPECT_EQ(SpawnElevated(grant, updater, {"vesk-update-run"}, &pid), ElevatedResult::kStarted);
  int code = -1;
  ASSERT_EQ(WaitForExit(pid, test::kHangBoundMs, &code), WaitStatus::kExited);
  EXPECT_EQ(code, 3);  // the program's own exit code
  EXPECT_EQ(ReadFile(log), updater + "|vesk-update-run|");

  // The program is named by its absolute path.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  pid = -1;
  EXPECT_EQ(SpawnElevated(grant, "./updater", {"a b"}, &pid), ElevatedResult::kStarted);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(WaitForExit(pid, test::kHangBoundMs, &code), WaitStatus::kExited);
  EXPECT_EQ(ReadFile(log), updater + "|a b|");

  // A long-running program: started once the command has become it.
  const std::string slow = WriteScript("slow", "exec sleep 30");
  pid = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SpawnElevated(grant, slow, {}, &pid), ElevatedResult::kStarted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(ProcessIsAlive(pid));
  KillProcess(pid);
  EXPECT_EQ(WaitForExit(pid, test::kHangBoundMs, &code), WaitStatus::kExited);

  // Refusal and cancellation codes of the command.
  for (const char* refusal : {"exit 126", "exit 127"}) {
    const std::string refuse = WriteScript("refuse", refusal);
    pid = -1;
    EXPECT_EQ(SpawnElevated(refuse, updater, {"vesk-update-run"}, &pid), ElevatedResult::kRefused);
    EXPECT_EQ(GetLastError(), kErrorCancelled);
    EXPECT_EQ(pid, -1);
  }

  // A command that fails by itself without starting the program.
  for (const char* failure : {"exit 1", "exit 3", "kill -9 $$"}) {
    SCOPED_TRACE(failure);
    const std::string fail = WriteScript("fail", failure);
    pid = -1;
    EXPECT_EQ(SpawnElevated(fail, updater, {"vesk-update-run"}, &pid), ElevatedResult::kFailed);
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_EQ(pid, -1);
  }

  // A missing command or program.
  EXPECT_EQ(SpawnElevated(dir_ + "/no-such-command", updater, {}, &pid), ElevatedResult::kFailed);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_EQ(SpawnElevated("no-such-elevation-command-here", updater, {}, &pid),
            ElevatedResult::kFailed);
  EXPECT_EQ(SpawnElevated(grant, dir_ + "/updater/updater", {}, &pid), ElevatedResult::kFailed);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

}  // namespace
}  // namespace vesk::platform

#include "platform/power/keep_awake.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/process/spawn.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/test_support/wait.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string WriteScript(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool WaitForFile(const std::string& path) {
    return test::WaitUntil([&] { return !ReadFile(path).empty(); });
  }
  const test::ScratchDir scratch_{"vesk_keep_awake_test"};
  const std::string dir_ = scratch_.path();
};

TEST_F(KeepAwakeTest, HeldWhileTheInhibitorRunsAndEndedAtRelease) {
  const std::string record = dir_ + "/record";
  const std::string inhibitor =
      WriteScript("inhibitor", "echo \"$@\" > " + record + "\nexec sleep 1000");
  KeepAwake awake({inhibitor, "--what=sleep:idle", "hold"});
  EXPECT_FALSE(awake.held());
  awake.Release();  // nothing held: harmless
  ASSERT_TRUE(awake.Acquire());
  ASSERT_TRUE(awake.held());
  const int pid = awake.pid();
  EXPECT_TRUE(awake.Acquire());  // still the same request
  EXPECT_EQ(awake.pid(), pid);
  ASSERT_TRUE(WaitForFile(record));
  EXPECT_EQ(ReadFile(record), "--what=sleep:idle hold\n");
  EXPECT_EQ(kill(pid, 0), 0);

  const auto start = std::chrono::steady_clock::now();
  awake.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(awake.held());
  // Ended and collected: the process id no longer exists.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Like systemd-inhibit: the inhibitor runs the held command as its child.
// The release ends that command first, so the inhibitor collects it and
// ends: neither is left running or unreaped.
TEST_F(KeepAwakeTest, ReleaseLeavesNeitherInhibitorNorItsCommand) {
  const std::string child_file = dir_ + "/child";
  const std::string inhibitor =
      WriteScript("inhibitor", "sleep 1000 &\necho $! > " + child_file + "\nwait $!\nexit 0");
  KeepAwake awake({inhibitor});
  ASSERT_TRUE(awake.Acquire());
  ASSERT_TRUE(WaitForFile(child_file));
  const int child = std::atoi(ReadFile(child_file).c_str());
  ASSERT_GT(child, 0);
  const int pid = awake.pid();
  awake.Release();
  EXPECT_EQ(kill(pid, 0), -1);
  // Reaped by the inhibitor (a zombie would still answer).
  for (int i = 0; i < 100 && kill(child, 0) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(KeepAwakeTest, MissingOrFailingInhibitorIsHarmless) {
  KeepAwake missing({dir_ + "/no-such-inhibitor"});
  EXPECT_FALSE(missing.Acquire());
  EXPECT_FALSE(missing.held());
  missing.Release();

  KeepAwake not_in_path({"vesk-no-such-inhibitor-program"});
  EXPECT_FALSE(not_in_path.Acquire());

  // Like systemd-inhibit without a session manager: it ends at once.
  // Its complaint reaches no terminal.
  const std::string said = dir_ + "/said";
  const std::string failing = WriteScript(
      "failing", "echo 'Failed to connect to bus' >&2; echo out; echo x > " + said + "; exit 1");
  KeepAwake awake({failing});
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Refused, and collected at once: no zombie waits for the end of the run.
  EXPECT_FALSE(awake.Acquire());
  EXPECT_FALSE(awake.held());
  ASSERT_TRUE(WaitForFile(said));
  awake.Release();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(KeepAwakeTest, DefaultRequestEndsWithItsHolderAndIsFoundInPath) {
  const std::vector<std::string> command = KeepAwake::DefaultCommand(1234);
  ASSERT_GE(command.size(), 3u);
  EXPECT_EQ(command[0], "systemd-inhibit");
  EXPECT_EQ(command[1], "--what=sleep:idle");
  bool bound_to_holder = false;
  for (const std::string& arg : command)
    bound_to_holder |= arg == "--pid=1234";
  EXPECT_TRUE(bound_to_holder);

  const std::string program = WriteScript("vesk-test-inhibit", "exit 0");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", ("/nonexistent:" + dir_ + ":/bin").c_str(), 1);
  EXPECT_EQ(FindProgramInPath("vesk-test-inhibit"), program);
  EXPECT_EQ(FindProgramInPath("vesk-no-such-program"), "");
  EXPECT_EQ(FindProgramInPath("/bin/sh"), "/bin/sh");
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace vesk::platform

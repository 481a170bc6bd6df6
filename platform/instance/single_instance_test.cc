#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/temp_dir.h"
#include "platform/instance/single_instance.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/test_support/wait.h"

namespace vesk::platform {
namespace {

constexpr char kName[] = "com_halvan_vesk_agent_pc_run";
constexpr uint32_t kShowMessage = 802;

// The private folder of these tests lies deeper than a socket address can
// name (as in a clone under a long path): every socket of the suite is
// reached through the folder.
class SingleInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test::ScratchDir>("vesk_instance_test");
    ASSERT_FALSE(scratch_->path().empty());
    const std::string folder =
        *scratch_ / "a-private-folder-whose-path-is-longer-than-a-socket-address-holds";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    setenv("VESK_TEMP_DIR", folder.c_str(), 1);
    ASSERT_EQ(PrivateTempDir(), folder + "/");
    ASSERT_GE((PrivateTempDir() + kName + ".sock").size(), sizeof(sockaddr_un::sun_path));
  }
  static void TearDownTestSuite() { scratch_.reset(); }
  // Runs `body` in a child process and returns its exit code.
  template <typename Body>
  static pid_t Child(Body body) {
    const pid_t pid = fork();
    if (pid == 0)
      _exit(body());
    return pid;
  }
  static int ExitCode(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static bool WaitReadable(int fd, int ms = test::kHangBoundMs) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, ms) == 1;
  }
  // Connects to the socket of `name` as any program of this user could.
  static ScopedFd ConnectTo(const std::string& name) {
    const ScopedFd folder(open(PrivateTempDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/%s.sock", folder.get(),
             name.c_str());
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      fd.reset();
    return fd;
  }

  static inline std::unique_ptr<test::ScratchDir> scratch_;
};

TEST_F(SingleInstanceTest, SecondStartReachesTheFirst) {
  bool already_running = true;
  auto first = SingleInstance::Acquire(kName, &already_running);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(already_running);
  EXPECT_FALSE(first->AcceptMessage().has_value());  // nobody waiting

  const pid_t second = Child([] {
    bool running = false;
    if (SingleInstance::Acquire(kName, &running) != nullptr || !running)
      return 2;
    return SingleInstance::SendToRunningInstance(kName, kShowMessage, test::kHangBoundMs) ? 0 : 1;
  });
  ASSERT_TRUE(WaitReadable(first->listen_fd()));
  EXPECT_EQ(first->AcceptMessage(), std::optional<uint32_t>(kShowMessage));
  EXPECT_EQ(ExitCode(second), 0);

  // Handled before the ack: the sender is still waiting while the running
  // instance handles the message.
  const pid_t third = Child([] {
    return SingleInstance::SendToRunningInstance(kName, kShowMessage, test::kHangBoundMs) ? 0 : 1;
  });
  ASSERT_TRUE(WaitReadable(first->listen_fd()));
  bool sender_waited = false;
  EXPECT_EQ(first->AcceptMessage([&](uint32_t message) {
    EXPECT_EQ(message, kShowMessage);
    usleep(200 * 1000);
    int status = 0;
    sender_waited = waitpid(third, &status, WNOHANG) == 0;
  }),
            std::optional<uint32_t>(kShowMessage));
  EXPECT_TRUE(sender_waited);
  EXPECT_EQ(ExitCode(third), 0);

  // In the same process the name is held too.
  EXPECT_EQ(SingleInstance::Acquire(kName, &already_running), nullptr);
  EXPECT_TRUE(already_running);

  // After the first instance ends the next start is the running one.
  first.reset();
  EXPECT_FALSE(SingleInstance::SendToRunningInstance(kName, kShowMessage, 100));
  auto next = SingleInstance::Acquire(kName, &already_running);
  EXPECT_NE(next, nullptr);
  EXPECT_FALSE(already_running);
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashIsReplaced) {
  const std::string name = std::string(kName) + "_crash";
  const pid_t crashed = Child([&] {
    bool running = false;
    auto instance = SingleInstance::Acquire(name, &running);
    if (!instance)
      return 1;
    kill(getpid(), SIGKILL);  // no clean-up
    return 0;
  });
  int status = 0;
  waitpid(crashed, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  struct stat st;
  const std::string socket_path = PrivateTempDir() + name + ".sock";
  ASSERT_EQ(lstat(socket_path.c_str(), &st), 0);  // left behind
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nobody answers on the stale socket: the sender gives up in time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SingleInstance::SendToRunningInstance(name, kShowMessage, 200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  bool already_running = true;
  auto instance = SingleInstance::Acquire(name, &already_running);
  ASSERT_NE(instance, nullptr);
  EXPECT_FALSE(already_running);
  const pid_t sender = Child(
      [&] { return SingleInstance::SendToRunningInstance(name, 7, test::kHangBoundMs) ? 0 : 1; });
  ASSERT_TRUE(WaitReadable(instance->listen_fd()));
  EXPECT_EQ(instance->AcceptMessage(), std::optional<uint32_t>(7));
  EXPECT_EQ(ExitCode(sender), 0);
}

TEST_F(SingleInstanceTest, ABusyInstanceOrABadPeerTimesOut) {
  const std::string name = std::string(kName) + "_busy";
  auto instance = SingleInstance::Acquire(name, nullptr);
  ASSERT_NE(instance, nullptr);
  // The instance does not answer (its loop is blocked): bounded wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SingleInstance::SendToRunningInstance(name, kShowMessage, 200));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // That sender has given up; its message still arrives (the ack goes nowhere)...
  EXPECT_EQ(instance->AcceptMessage(), std::optional<uint32_t>(kShowMessage));

  // ...and a peer that sends too little is dropped without an answer.
  const ScopedFd fd = ConnectTo(name);
  ASSERT_TRUE(fd.is_valid());
  ASSERT_EQ(write(fd.get(), "\x22\x03", 2), 2);
  shutdown(fd.get(), SHUT_WR);
  EXPECT_FALSE(instance->AcceptMessage().has_value());
  char reply;
  EXPECT_EQ(read(fd.get(), &reply, 1), 0);

  // Names are escaped: no path can be formed from one.
  struct stat st;
  bool already_running = true;
  auto odd = SingleInstance::Acquire("../../x/y", &already_running);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(lstat((PrivateTempDir() + "%2E%2E%2F%2E%2E%2Fx%2Fy.lock").c_str(), &st), 0);
  EXPECT_EQ(SingleInstance::Acquire("", &already_running), nullptr);
}

// A name whose socket no address can reach, not even through its folder,
// fails with a reason that names the socket; nothing is left listening.
TEST_F(SingleInstanceTest, ASocketNoAddressReachesIsAClearError) {
  const std::string name(120, 'n');
  bool already_running = true;
  std::string error;
  EXPECT_EQ(SingleInstance::Acquire(name, &already_running, &error), nullptr);
  EXPECT_FALSE(already_running);
  EXPECT_EQ(error, "no socket address can reach " + PrivateTempDir() + name +
                       ".sock: " + strerror(ENAMETOOLONG));
  EXPECT_FALSE(SingleInstance::SendToRunningInstance(name, kShowMessage, 100));
  // The lock went with the failure: a later start is not told one runs.
  EXPECT_EQ(SingleInstance::Acquire(name, &already_running, &error), nullptr);
  EXPECT_FALSE(already_running);
}

// A program of another user that reaches the socket (here through folder
// and socket modes opened up on purpose) hands over nothing.
TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  const std::string name = std::string(kName) + "_peer";
  auto instance = SingleInstance::Acquire(name, nullptr);
  ASSERT_NE(instance, nullptr);
  std::string dir = PrivateTempDir();
  dir.pop_back();
  ASSERT_EQ(chmod(scratch_->path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  const pid_t probe = Child([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      return 3;
    return access(dir.c_str(), X_OK) == 0 ? 0 : 1;
  });
  if (ExitCode(probe) != 0) {
    chmod(dir.c_str(), 0700);
    GTEST_SKIP() << "the temporary folder cannot be reached by another user";
  }
  ASSERT_EQ(chmod((PrivateTempDir() + name + ".sock").c_str(), 0777), 0);
  const pid_t other = Child([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      return 3;
    return SingleInstance::SendToRunningInstance(name, kShowMessage, 3000) ? 0 : 1;
  });
  ASSERT_TRUE(WaitReadable(instance->listen_fd()));
  EXPECT_FALSE(instance->AcceptMessage().has_value());
  EXPECT_EQ(ExitCode(other), 1);  // no answer: its message was not taken
  chmod(dir.c_str(), 0700);
  chmod(scratch_->path().c_str(), 0700);
  // Our own user still gets through.
  const pid_t ours = Child(
      [&] { return SingleInstance::SendToRunningInstance(name, 7, test::kHangBoundMs) ? 0 : 1; });
  ASSERT_TRUE(WaitReadable(instance->listen_fd()));
  EXPECT_EQ(instance->AcceptMessage(), std::optional<uint32_t>(7));
  EXPECT_EQ(ExitCode(ours), 0);
}

}  // namespace
}  // namespace vesk::platform

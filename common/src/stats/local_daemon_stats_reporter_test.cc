#include "common/src/stats/local_daemon_stats_reporter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/base/scoped_fd.h"
#include "platform/process/spawn.h"
#include "platform/test_support/wait.h"
#include "rtc/base/thread.h"

namespace vesk {
namespace {

using LinkState = LocalDaemonStatsReporter::LinkState;

// A report whose JSON text is exactly `length` bytes.
std::shared_ptr<const rtc::RTCStatsReport> ReportOfLength(size_t length) {
  auto make = [](const std::string& pad) {
    auto report = std::make_shared<rtc::RTCStatsReport>(0);
    rtc::RTCStats stats("RTCPeerConnection", "peer-connection", 0);
    stats.members()["pad"] = pad;
    report->Add(std::move(stats));
    return report;
  };
  const size_t base = make("")->ToJson().size();
  auto report = make(std::string(length - base, 'x'));
  EXPECT_EQ(report->ToJson().size(), length);
  return report;
}

// One "key=value" field of a daemon event line.
std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos)
    return "";
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

uint16_t UnusedPort() {
  const platform::ScopedFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class StatsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("stats_daemon_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    thread_ = rtc::Thread::WrapCurrent();
  }
  void TearDown() override {
    if (daemon_pid_ > 0) {
      platform::KillProcess(daemon_pid_);
      int code = 0;
      platform::WaitForExit(daemon_pid_, 5000, &code);
    }
    rtc::Thread::UnwrapCurrent();
    std::filesystem::remove_all(dir_);
  }

  // Starts the stand-in on a free port; returns the port.
  uint16_t StartDaemon(std::vector<std::string> args = {}) {
    const std::string port_file = (dir_ / "port").string();
    args.push_back("--port=0");
    args.push_back("--port-file=" + port_file);
    args.push_back("--out=" + (dir_ / "events").string());
    const auto started = platform::SpawnProcess(
        std::string(std::getenv("VESK_BUILD_DIR")) + "/bin/statsd/statsd", args);
    EXPECT_TRUE(started.started);
    daemon_pid_ = started.pid;
    int port = 0;
    test::WaitUntil([&] {
      std::ifstream in(port_file);
      return static_cast<bool>(in >> port);
    });
    EXPECT_GT(port, 0);
    return static_cast<uint16_t>(port);
  }

  std::vector<std::string> Events(const std::string& kind) {
    std::ifstream in(dir_ / "events");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(kind + " ", 0) == 0)
        lines.push_back(line);
    return lines;
  }

  // Runs the thread's loop until `done` (at most the bound on a hang).
  bool RunUntil(const std::function<bool()>& done) {
    return test::WaitUntil(done, test::kHangBound, [this] { thread_->ProcessMessages(10); });
  }
  // Runs the thread's loop for `ms` of real time.
  void RunFor(int ms) {
    test::WaitUntil([] { return false; }, std::chrono::milliseconds(ms),
                    [this] { thread_->ProcessMessages(10); });
  }

  std::filesystem::path dir_;
  rtc::Thread* thread_ = nullptr;
  int daemon_pid_ = -1;
};

TEST(DaemonRecordTest, Layout) {
  const std::string text(1000, 'a');
  const std::vector<uint8_t> record = BuildDaemonRecord(text, 0x01020304);
  ASSERT_EQ(record.size(), 1017u);
  auto word = [&](size_t at) {
    return static_cast<uint32_t>(record[at]) | record[at + 1] << 8 | record[at + 2] << 16 |
           static_cast<uint32_t>(record[at + 3]) << 24;
  };
  EXPECT_EQ(word(0), 1017u);
  EXPECT_EQ(word(4), 0u);
  EXPECT_EQ(word(8), 0x01020304u);
  EXPECT_EQ(word(12), 1001u);
  EXPECT_EQ(std::string(record.begin() + 16, record.end() - 1), text);
  EXPECT_EQ(record.back(), 0);
  EXPECT_EQ(BuildDaemonRecord("", 0).size(), 17u);
  // The length words are 32-bit: a text they cannot describe gives no record.
  EXPECT_TRUE(DaemonRecordFits(std::numeric_limits<uint32_t>::max() - 17));
  EXPECT_FALSE(DaemonRecordFits(std::numeric_limits<uint32_t>::max() - 16));
}

TEST_F(StatsDaemonTest, RecordsReachTheDaemonWithTheirFraming) {
  const uint16_t port = StartDaemon();
  LocalDaemonStatsReporter reporter(port);
  EXPECT_EQ(reporter.state(), LinkState::kConnecting);
  const auto report = ReportOfLength(1000);
  reporter.Report(report);  // still connecting: not sent
  ASSERT_TRUE(RunUntil([&] { return reporter.state() == LinkState::kConnected; }));
  EXPECT_EQ(reporter.records_sent(), 0u);
  reporter.Report(report);
  ASSERT_TRUE(RunUntil([&] { return !Events("record").empty(); }));
  const std::string line = Events("record")[0];
  EXPECT_EQ(Field(line, "total"), "1017");
  EXPECT_EQ(Field(line, "textlen"), "1001");
  EXPECT_EQ(Field(line, "word1"), "0");
  EXPECT_EQ(Field(line, "framing"), "ok");
  EXPECT_LE(std::llabs(std::atoll(Field(line, "time").c_str()) - std::time(nullptr)), 5);
  EXPECT_EQ(line.substr(line.find(" text=") + 6), report->ToJson());
  EXPECT_EQ(reporter.records_sent(), 1u);
  EXPECT_EQ(Events("connect").size(), 1u);
}

TEST_F(StatsDaemonTest, DaemonNotRunningMeansReconnectAttemptsAndNothingSent) {
  LocalDaemonStatsReporter reporter(UnusedPort(), /*reconnect_delay_ms=*/50);
  ASSERT_TRUE(RunUntil([&] { return reporter.connect_attempts() >= 3; }));
  reporter.Report(ReportOfLength(200));
  EXPECT_EQ(reporter.records_sent(), 0u);
  EXPECT_NE(reporter.state(), LinkState::kConnected);
  EXPECT_NE(reporter.state(), LinkState::kClosed);
}

TEST_F(StatsDaemonTest, DaemonThatClosesIsReconnected) {
  const uint16_t port = StartDaemon({"--close-after=1"});
  LocalDaemonStatsReporter reporter(port, /*reconnect_delay_ms=*/100);
  ASSERT_TRUE(RunUntil([&] { return reporter.state() == LinkState::kConnected; }));
  reporter.Report(ReportOfLength(300));
  ASSERT_TRUE(RunUntil([&] {
    return reporter.connect_attempts() == 2 && reporter.state() == LinkState::kConnected;
  }));
  reporter.Report(ReportOfLength(400));
  ASSERT_TRUE(RunUntil([&] { return Events("record").size() == 2; }));
  EXPECT_EQ(Field(Events("record")[1], "total"), "417");
  EXPECT_EQ(Events("record")[1].rfind("record 2 1 ", 0), 0u) << "on the second connection";
}

TEST_F(StatsDaemonTest, ShortSendClosesTheLinkForGood) {
  const uint16_t port = StartDaemon({"--no-read"});
  LocalDaemonStatsReporter reporter(port, /*reconnect_delay_ms=*/50);
  ASSERT_TRUE(RunUntil([&] { return reporter.state() == LinkState::kConnected; }));
  // Far more than the socket buffers of a daemon that does not read.
  reporter.Report(ReportOfLength(16u << 20));
  EXPECT_EQ(reporter.state(), LinkState::kClosed);
  RunFor(300);
  EXPECT_EQ(reporter.state(), LinkState::kClosed);
  EXPECT_EQ(reporter.connect_attempts(), 1);
  reporter.Report(ReportOfLength(100));
  EXPECT_EQ(reporter.records_sent(), 0u);
}

// The stand-in's own check: a record whose words disagree ends its connection.
TEST_F(StatsDaemonTest, DaemonFlagsBadFraming) {
  const uint16_t port = StartDaemon();
  struct Case {
    size_t byte;  // changed byte of a good 20-byte record
    uint8_t value;
    const char* framing;
  } cases[] = {{12, 5, "bad:textlen"}, {19, 'z', "bad:nul"}, {4, 1, "bad:word1"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> record = BuildDaemonRecord("abc", 7);
    record[c.byte] = c.value;
    const size_t closes = Events("close").size();
    platform::ScopedFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(send(fd.get(), record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    ASSERT_TRUE(RunUntil([&] { return Events("close").size() == closes + 1; }));
    fd.reset();
    EXPECT_EQ(Field(Events("record").back(), "framing"), c.framing);
    EXPECT_NE(Events("close").back().find("bad-framing"), std::string::npos);
  }
}

TEST_F(StatsDaemonTest, DestroyedWhileConnectingOrWaitingIsSafe) {
  { LocalDaemonStatsReporter connecting(UnusedPort(), 50); }
  {
    LocalDaemonStatsReporter waiting(UnusedPort(), 50);
    RunUntil([&] { return waiting.state() == LinkState::kNotConnected; });
  }
  RunFor(200);  // pending handlers and messages of both run or are dropped
  EXPECT_EQ(thread_->PendingCount(), 0u);
  // A thread without an event loop gets a reporter that never connects.
  std::thread([] {
    LocalDaemonStatsReporter reporter(kStatsDaemonPort);
    EXPECT_EQ(reporter.connect_attempts(), 0);
    reporter.Report(ReportOfLength(100));
  }).join();
}

}  // namespace
}  // namespace vesk

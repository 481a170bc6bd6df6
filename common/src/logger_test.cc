#include "common/src/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/src/config_values.h"
#include "common/src/log_decoder.h"
#include "platform/test_support/scratch_dir.h"

namespace vesk {
namespace {

constexpr char kMac[] = "00:1A:2B:3C:4D:5E";
constexpr char kSuffix[] = "7F3A";
// 2026-01-03 09:05:00.123 in UTC; the tests run with TZ=UTC.
constexpr int64_t kTime = 1767431100123;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string pattern = test::TempRoot() + "/vesk-logger-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  LoggerConfig Config(bool encrypt, uint64_t threshold = 0) {
    LoggerConfig config;
    config.directory = dir_;
    config.encrypt = encrypt;
    config.key_suffix = kSuffix;
    config.mac_text = [] { return std::string(kMac); };
    config.now_ms = [] { return kTime; };
    config.threshold_bytes = threshold;
    return config;
  }

  std::vector<std::string> Lines(const std::string& name) {
    std::ifstream in(dir_ + name, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
      lines.push_back(line);
    return lines;
  }

  LogKey Key() { return *MakeLogKey(kMac, kSuffix); }

  std::string dir_;
};

TEST_F(LoggerTest, KeyIsMacDigitsAndSuffixThenZeros) {
  LogKey expected = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x7F, 0x3A, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(MakeLogKey(kMac, kSuffix), expected);
  EXPECT_EQ(MakeLogKey(kMac, "7f3a"), expected);
  EXPECT_EQ(MakeLogKey("", kSuffix), std::nullopt);
  EXPECT_EQ(MakeLogKey(kMac, ""), std::nullopt);
  EXPECT_EQ(MakeLogKey(kMac, "7F3G"), std::nullopt);
  EXPECT_EQ(MakeLogKey("00:1A:2B:3C:4D", kSuffix), std::nullopt);
}

// Made once with the openssl command line: AES-128-ECB, PKCS#7, of the text
// and one NUL byte.
TEST_F(LoggerTest, EncryptedLineKnownAnswer) {
  EXPECT_EQ(EncryptLogLine(Key(), "Info: hello"), "IColY7zAZ6jeLxLFW7rA7w==");
  EXPECT_EQ(DecodeLogLine(Key(), "IColY7zAZ6jeLxLFW7rA7w=="), "Info: hello");
}

TEST_F(LoggerTest, EncryptedFileRoundTrip) {
  Logger log("N");
  log.SetConfig(Config(true));
  ASSERT_TRUE(log.Open(false));
  log.Write("Info: first");
  log.Write("Error: two\nlines");
  // 25 bytes of time stamp + 6 + NUL = 32: a whole block of padding follows.
  log.Write("123456");
  log.Close();
  ASSERT_TRUE(log.Open(false));
  log.Write("Info: after reopen");
  log.Close();

  std::vector<std::string> lines = Lines("v1aN.log");
  ASSERT_EQ(lines.size(), 6u);
  // Each open starts with an empty line.
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(DecodeLogLine(Key(), lines[1]), "[2026-01-03 09:05:00.123]Info: first");
  EXPECT_EQ(DecodeLogLine(Key(), lines[2]), "[2026-01-03 09:05:00.123]Error: two\nlines");
  EXPECT_EQ(DecodeLogLine(Key(), lines[3]), "[2026-01-03 09:05:00.123]123456");
  EXPECT_EQ(lines[3].size(), 64u);  // 48 cipher bytes
  EXPECT_EQ(DecodeLogLine(Key(), lines[5]), "[2026-01-03 09:05:00.123]Info: after reopen");
  EXPECT_EQ(DecodeLogLine(*MakeLogKey(kMac, "0000"), lines[1]), std::nullopt);

  struct stat st;
  ASSERT_EQ(stat((dir_ + "v1aN.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, PlainLines) {
  Logger log("P");
  LoggerConfig config = Config(false);
  config.now_ms = nullptr;  // the real clock
  log.SetConfig(config);
  ASSERT_TRUE(log.Open(false));
  log.Write("Message sent: x");
  log.Close();
  std::vector<std::string> lines = Lines("v1aP.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]Message sent: x)")))
      << lines[0];
}

TEST_F(LoggerTest, OpenFailsWithoutMacOrSuffixWhenEncrypting) {
  Logger log("N");
  LoggerConfig config = Config(true);
  config.mac_text = [] { return std::string(); };
  log.SetConfig(config);
  EXPECT_FALSE(log.Open(false));
  log.Write("dropped");
  config.mac_text = [] { return std::string(kMac); };
  config.key_suffix = "";
  log.SetConfig(config);
  EXPECT_FALSE(log.Open(false));
  // Plain logs need neither.
  config = Config(false);
  config.mac_text = [] { return std::string(); };
  config.key_suffix = "";
  log.SetConfig(config);
  EXPECT_TRUE(log.Open(false));
  log.Close();
  EXPECT_TRUE(Lines("v1aN.log").empty());
}

TEST_F(LoggerTest, WritesNothingBeforeOpenOrAfterClose) {
  Logger log("N");
  log.SetConfig(Config(false));
  log.Write("before");
  log.Reopen();  // nothing open: nothing happens
  EXPECT_FALSE(std::filesystem::exists(dir_ + "v1aN.log"));
  ASSERT_TRUE(log.Open(false));
  log.Close();
  log.Write("after");
  EXPECT_TRUE(Lines("v1aN.log").empty());
}

TEST_F(LoggerTest, ConsoleModeTouchesNoFile) {
  Logger log("N");
  log.SetConfig(Config(false));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(log.Open(true));
  log.Write("Info: on the console");
  log.Reopen();  // console mode: nothing to reopen
  log.Write("Info: still");
  log.Close();
  log.Write("Info: closed");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[2026-01-03 09:05:00.123]Info: on the console\n"
            "[2026-01-03 09:05:00.123]Info: still\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "v1aN.log"));
}

// Files of a given size without writing them: sparse files.
void MakeFile(const std::string& path, off_t size, const char* first_bytes = "old") {
  std::ofstream(path, std::ios::binary) << first_bytes;
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

TEST_F(LoggerTest, RollsOverAtOpenOnlyAboveTheThreshold) {
  const struct {
    const char* name;
    off_t size;
    bool rolls;
  } cases[] = {
      {"N", 16777216, false},  {"N", 16777217, true},    {"Ping", 1048576, false},
      {"Ping", 1048577, true}, {"ping", 1048577, false},  // 16 MiB: the name differs in case
  };
  for (const auto& c : cases) {
    std::string file = dir_ + "v1a" + c.name + ".log";
    std::string second = dir_ + "v1a" + c.name + "2.log";
    MakeFile(file, c.size, "current");
    MakeFile(second, 10, "older");
    Logger log(c.name);
    log.SetConfig(Config(false));
    ASSERT_TRUE(log.Open(false));
    log.Close();
    if (c.rolls) {
      EXPECT_EQ(std::filesystem::file_size(second), static_cast<uintmax_t>(c.size)) << c.name;
      EXPECT_EQ(std::filesystem::file_size(file), 0u) << c.name;
    } else {
      EXPECT_EQ(std::filesystem::file_size(second), 10u) << c.name;
      EXPECT_EQ(std::filesystem::file_size(file), static_cast<uintmax_t>(c.size)) << c.name;
    }
    std::filesystem::remove(file);
    std::filesystem::remove(second);
  }
}

TEST_F(LoggerTest, RollsOverWhenAWriteCrossesTheThreshold) {
  Logger log("P");
  log.SetConfig(Config(true, /*threshold=*/200));
  ASSERT_TRUE(log.Open(false));
  for (int i = 0; i < 10; ++i)
    log.Write("Message sent: " + std::to_string(i));
  log.Close();
  std::vector<std::string> current = Lines("v1aP.log");
  std::vector<std::string> previous = Lines("v1aP2.log");
  ASSERT_FALSE(previous.empty());
  ASSERT_FALSE(current.empty());
  // Both files are whole encrypted logs, each starting with an empty line,
  // and together they hold the newest lines in order.
  EXPECT_EQ(current[0], "");
  EXPECT_EQ(previous[0], "");
  EXPECT_LE(std::filesystem::file_size(dir_ + "v1aP.log"), 200u);
  std::string last = current.back();
  EXPECT_EQ(DecodeLogLine(Key(), last), "[2026-01-03 09:05:00.123]Message sent: 9");
  for (size_t i = 1; i < previous.size(); ++i)
    EXPECT_TRUE(DecodeLogLine(Key(), previous[i]).has_value());
}

TEST_F(LoggerTest, ConcurrentWritersAndReopenKeepLinesWhole) {
  Logger log("N");
  log.SetConfig(Config(true));
  ASSERT_TRUE(log.Open(false));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i)
        log.Write("Info: thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (int i = 0; i < 20; ++i)
    log.Reopen();
  for (auto& thread : threads)
    thread.join();
  log.Close();
  int decoded = 0;
  for (const std::string& line : Lines("v1aN.log")) {
    if (line.empty())
      continue;
    auto plain = DecodeLogLine(Key(), line);
    ASSERT_TRUE(plain.has_value()) << line;
    ++decoded;
  }
  EXPECT_EQ(decoded, 800);
}

TEST_F(LoggerTest, LogStatementUsesTheThreadStream) {
  Logger log("N");
  log.SetConfig(Config(false));
  ASSERT_TRUE(log.Open(false));
  LogStatement(log).stream() << "Info: n=" << std::hex << 255;
  // The next statement starts empty and in decimal.
  LogStatement(log).stream() << "Info: n=" << 255;
  log.Close();
  std::vector<std::string> lines = Lines("v1aN.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[2026-01-03 09:05:00.123]Info: n=ff");
  EXPECT_EQ(lines[1], "[2026-01-03 09:05:00.123]Info: n=255");
}

// A full disk (here a file-size limit): a line the file takes only in part is
// cut off again, the lines wait, and once there is room they are written in
// order before the next one.
TEST_F(LoggerTest, LinesWaitWhileTheFileCannotTakeThem) {
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    Logger log("N");
    log.SetConfig(Config(encrypt));
    ASSERT_TRUE(log.Open(false));
    log.Write("Info: first");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "v1aN.log").c_str(), &st), 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = static_cast<rlim_t>(st.st_size) + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStderr();
    log.Write("Info: second, longer than the room that is left");
    log.Write("Info: third");
    const std::string said = ::testing::internal::GetCapturedStderr();
    struct stat full;
    ASSERT_EQ(stat((dir_ + "v1aN.log").c_str(), &full), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(full.st_size, st.st_size);  // nothing of the cut line stays
    // (The captured text is held to the same limit: its start is enough.)
    EXPECT_EQ(said.rfind("vesk: log N: cannot write (File too large)", 0), 0u) << said;
    log.Write("Info: fourth");
    log.Close();
    const std::vector<std::string> lines = Lines("v1aN.log");
    std::vector<std::string> plain;
    for (const std::string& line : lines) {
      if (line.empty())
        continue;
      if (!encrypt) {
        plain.push_back(line);
        continue;
      }
      std::optional<std::string> decoded = DecodeLogLine(*MakeLogKey(kMac, kSuffix), line);
      ASSERT_TRUE(decoded) << line;
      plain.push_back(*decoded);
    }
    EXPECT_EQ(plain, (std::vector<std::string>{
                         "[2026-01-03 09:05:00.123]Info: first",
                         "[2026-01-03 09:05:00.123]Info: second, longer than the room that is left",
                         "[2026-01-03 09:05:00.123]Info: third",
                         "[2026-01-03 09:05:00.123]Info: fourth"}));
    std::filesystem::remove(dir_ + "v1aN.log");
  }
}

TEST_F(LoggerTest, LogcatToolDecodesAFile) {
  Logger log("N");
  log.SetConfig(Config(true));
  ASSERT_TRUE(log.Open(false));
  log.Write("Info: for the tool");
  log.Close();
  const char* build = getenv("VESK_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string command = std::string(build) + "/bin/vesk-logcat " + kMac + " " + kSuffix + " " +
                        dir_ + "v1aN.log > " + dir_ + "out.txt";
  ASSERT_EQ(system(command.c_str()), 0);
  EXPECT_EQ(Lines("out.txt"),
            (std::vector<std::string>{"", "[2026-01-03 09:05:00.123]Info: for the tool"}));
  // --help prints the usage and succeeds, whatever the machine's key.
  ASSERT_EQ(system((std::string(build) + "/bin/vesk-logcat --help > " + dir_ + "help.txt").c_str()),
            0);
  const std::vector<std::string> help = Lines("help.txt");
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(help[0], "usage: vesk-logcat [file...]");
}

// Without a key the tool takes this machine's: the MAC text the agent reads
// (here a bridge's, in a network namespace of its own) and the
// log_key_suffix of the config.ini beside it; without files, this user's logs.
TEST_F(LoggerTest, LogcatToolFindsThisMachinesKeyAndLogs) {
  if (geteuid() != 0 || system("unshare -n true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs a network namespace of its own";
  Logger log("N");
  log.SetConfig(Config(true));
  ASSERT_TRUE(log.Open(false));
  log.Write("Info: for this machine");
  log.Close();
  const std::string tool = dir_ + "tool/";
  ASSERT_EQ(mkdir(tool.c_str(), 0700), 0);
  std::ifstream in(std::string(getenv("VESK_BUILD_DIR")) + "/bin/vesk-logcat", std::ios::binary);
  std::ofstream(tool + "vesk-logcat", std::ios::binary) << in.rdbuf();
  ASSERT_EQ(chmod((tool + "vesk-logcat").c_str(), 0700), 0);
  std::ofstream(tool + "config.ini") << "host=127.0.0.1\nlog_key_suffix=" << kSuffix << "\n";
  const std::string command =
      "unshare -n sh -c 'ip link add vt0 type bridge && ip link set vt0 "
      "address " +
      std::string(kMac) + " && VESK_TEMP_DIR=" + dir_ + " " + tool + "vesk-logcat > " + dir_ +
      "out.txt'";
  ASSERT_EQ(system(command.c_str()), 0);
  EXPECT_EQ(Lines("out.txt"),
            (std::vector<std::string>{"", "[2026-01-03 09:05:00.123]Info: for this machine"}));
  // No key to be had: a clear word, not garbage.
  std::remove((tool + "config.ini").c_str());
  EXPECT_NE(system((tool + "vesk-logcat " + dir_ + "v1aN.log 2>/dev/null").c_str()), 0);
}

TEST(RedactSecretsTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"<Request><PremasterSecret>c2VjcmV0</PremasterSecret><AuthnToken>dG9r</AuthnToken>"
       "<AppId>X</AppId></Request>",
       "<Request><PremasterSecret>***</PremasterSecret><AuthnToken>***</AuthnToken>"
       "<AppId>X</AppId></Request>"},
      {"<UserId>u1</UserId>\n<SecurityCode>123456</SecurityCode>\n",
       "<UserId>u1</UserId>\n<SecurityCode>***</SecurityCode>\n"},
      {"<veskSystemValSSEC a=\"1\">s3cr3t</veskSystemValSSEC>",
       "<veskSystemValSSEC a=\"1\">***</veskSystemValSSEC>"},
      {"<IceServers>[{\"urls\":[\"turn:1.2.3.4\"],\"user_name\":\"u:1\",\"credential\":\"pw\"}]"
       "</IceServers>",
       "<IceServers>[{\"urls\":[\"turn:1.2.3.4\"],\"user_name\":\"***\",\"credential\":\"***\"}]"
       "</IceServers>"},
      {"{&quot;credential&quot;:&quot;pw&quot;}", "{&quot;credential&quot;:&quot;***&quot;}"},
      {"{\"credential\": 12345}", "{\"credential\": ***}"},
      {"{\"sdp\":\"v=0\\r\\na=ice-ufrag:abcd\\r\\na=ice-pwd:0123456789abcdef\\r\\n\"}",
       "{\"sdp\":\"v=0\\r\\na=ice-ufrag:abcd\\r\\na=ice-pwd:***\\r\\n\"}"},
      {"a=ice-pwd:xyz", "a=ice-pwd:***"},
      {"<Token>cut off", "<Token>***"},
      {"nothing <b>secret</b> here", "nothing <b>secret</b> here"},
      {"<Empty/><Token/>", "<Empty/><Token/>"},
  };
  for (const auto& [message, redacted] : cases)
    EXPECT_EQ(RedactSecrets(message), redacted);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The process-wide logs with the default configuration: files named "v1a..."
// in the private temporary folder.
TEST(ProcessLogsTest, OpenWriteCloseInThePrivateFolder) {
  const test::ScratchDir scratch("vesk-logs-test");
  ASSERT_FALSE(scratch.path().empty());
  std::string dir = scratch / "private";
  setenv("VESK_TEMP_DIR", dir.c_str(), 1);
  MutableSettingsForStartup().is_unencrypt = false;
  MutableSettingsForStartup().log_key_suffix.clear();
  // Encrypted logs without a key suffix do not open.
  EXPECT_FALSE(OpenAllLogs(false));
  MutableSettingsForStartup().is_unencrypt = true;
  ASSERT_TRUE(OpenAllLogs(false));
  LOG_MAIN << "Info: main " << 1;
  LOG_PACKET << "Message sent: " << RedactSecrets("<AuthnToken>t</AuthnToken>");
  LOG_PING << "Message sent: ping";
  CloseAllLogs();
  LOG_MAIN << "Info: dropped";
  for (const char* name : {"v1aN.log", "v1aP.log", "v1aPing.log"}) {
    std::ifstream in(dir + "/" + name);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << name;
    EXPECT_EQ(line.find("t</AuthnToken>"), std::string::npos);
    EXPECT_FALSE(std::getline(in, line)) << name;
  }
  MutableSettingsForStartup().is_unencrypt = false;
}

}  // namespace
}  // namespace vesk

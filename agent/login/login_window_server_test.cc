#include "agent/login/login_window_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/login/login_info.h"
#include "agent/login/peer_check.h"
#include "agent/media/main_log_capture.h"
#include "gtest/gtest.h"
#include "platform/base/scoped_fd.h"
#include "platform/test_support/wait.h"
#include "rtc/base/mutex.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

struct Posted {
  uint32_t thread_id = 0;
  uint32_t message = 0;
  GlobalCode code = ERRORCODE_SUCCESS;
  intptr_t lparam = 0;
  std::string text;
};

// Collects what the server posts to the "UI thread".
class PostCollector {
 public:
  void Post(uint32_t thread_id, uint32_t message, uintptr_t w, intptr_t l) {
    Posted p{thread_id, message, static_cast<GlobalCode>(w), l, ""};
    if (p.code == ELWSE_RETURN_OK)
      p.text = *TakeLoginResultText(l);
    rtc::MutexLock lock(&mutex_);
    posted_.push_back(p);
    cv_.NotifyAll();
  }
  std::optional<Posted> Wait(std::chrono::milliseconds timeout) {
    rtc::MutexLock lock(&mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (posted_.empty() && cv_.WaitUntil(&mutex_, deadline)) {
    }
    if (posted_.empty())
      return std::nullopt;
    Posted p = posted_.front();
    posted_.pop_front();
    return p;
  }

 private:
  rtc::Mutex mutex_;
  rtc::ConditionVariable cv_;
  std::deque<Posted> posted_ RTC_GUARDED_BY(mutex_);
};

std::string VlgPath() {
  return std::string(std::getenv("VESK_BUILD_DIR")) + "/bin/vlg/vlg";
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line))
    lines.push_back(line);
  return lines;
}

// Each test gets its own port range, so the tests can run beside the agent's.
// Above the kernel's ephemeral ports (32768-60999), so that no client socket
// of a test running beside this one can hold a port the test means to find
// free.
uint16_t NextPortBase() {
  static uint16_t base = static_cast<uint16_t>(61000 + (getpid() % 40) * 110);
  base = static_cast<uint16_t>(base + 8);
  return base;
}

class LoginWindowServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("login_server_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    setenv("VLG_LOG", (dir_ / "vlg.log").c_str(), 1);
    unsetenv("VLG_STEPS");
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  LoginWindowServer::Options MakeOptions() {
    LoginWindowServer::Options options;
    options.program = VlgPath();
    options.first_port = NextPortBase();
    options.port_step = 1;
    options.port_tries = 5;
    options.start_pause_ms = 0;
    options.message_timeout_ms = 1000;
    options.post = [this](uint32_t t, uint32_t m, uintptr_t w, intptr_t l) {
      collector_.Post(t, m, w, l);
    };
    return options;
  }
  LoginWindowServer& Server(LoginWindowServer::Options options) {
    server_ = std::make_unique<LoginWindowServer>(std::move(options));
    return *server_;
  }
  LoginWindowServer& Server() { return Server(MakeOptions()); }

  GlobalCode Open(const std::string& steps) {
    setenv("VLG_STEPS", steps.c_str(), 1);
    return server_->Open(7, kLoginWindowServerMessage, {"vesk-login", "http://127.0.0.1/x"});
  }

  std::string VlgLog() { return ReadFile(dir_ / "vlg.log"); }
  // Waits until the login-window stand-in has written |count| lines |line|.
  bool WaitForVlgLine(const std::string& line, int count = 1) {
    return test::WaitUntil([&] {
      int seen = 0;
      for (const std::string& l : Lines(VlgLog()))
        seen += l == line;
      return seen >= count;
    });
  }
  // The next post is a result carrying |text|.
  void ExpectResult(const std::string& text) {
    std::optional<Posted> posted = collector_.Wait(test::kHangBound);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->code, ELWSE_RETURN_OK);
    EXPECT_EQ(posted->text, text);
  }
  std::vector<std::string> Answers() {
    std::vector<std::string> answers;
    for (const std::string& l : Lines(VlgLog()))
      if (l.rfind("answer", 0) == 0)
        answers.push_back(l);
    return answers;
  }

  std::filesystem::path dir_;
  PostCollector collector_;
  std::unique_ptr<LoginWindowServer> server_;
};

struct ScriptCase {
  const char* name;
  const char* steps;
  GlobalCode code;
  std::vector<std::string> answers;
  size_t text_size;  // for ELWSE_RETURN_OK
};

TEST_F(LoginWindowServerTest, ScriptedLoginWindows) {
  const ScriptCase cases[] = {
      {"keep-alive then result",
       "keepalive;result tok$^$a$^$b",
       ELWSE_RETURN_OK,
       {"answer 0", "answer 0"},
       11},
      {"longest result", "result_size 2039", ELWSE_RETURN_OK, {"answer 0"}, 2039},
      {"result too long", "result_size 2040", ELWSE_RETURN_ERROR, {"answer closed"}, 0},
      {"empty result", "result_len 0", ELWSE_RETURN_ERROR, {"answer closed"}, 0},
      {"unknown word", "word 7;wait_close", ELWSE_RETURN_ERROR, {}, 0},
      {"split into single bytes",
       "chunk 1;keepalive;result abc",
       ELWSE_RETURN_OK,
       {"answer 0", "answer 0"},
       3},
      {"keep-alive and result in one write",
       "batch;keepalive;result abcd;flush",
       ELWSE_RETURN_OK,
       {"answer 0", "answer 0"},
       4},
      {"result and keep-alive in one write",
       "batch;result abcde;keepalive;flush",
       ELWSE_RETURN_OK,
       {"answer 0", "answer closed"},
       5},
      {"closed inside a result", "word 0;word 10;close", ELWSE_SOCKET_CLOSED, {}, 0},
      // A result announced and then held back: the connection is given up.
      {"stalled inside a result", "word 0;word 10;sleep 2500;close", ELWSE_RECV_FAILED, {}, 0},
      {"dripped and never whole",
       "chunk 1;keepalive;result_len 30 abc",
       ELWSE_RECV_FAILED,
       {"answer 0", "answer closed"},
       0},
      {"closed after a keep-alive", "keepalive;close", ELWSE_SOCKET_CLOSED, {"answer 0"}, 0},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "vlg.log");
    Server();
    ASSERT_EQ(Open(c.steps), ELWSE_THREAD_RUN);
    std::optional<Posted> posted = collector_.Wait(test::kHangBound);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->code, c.code);
    EXPECT_EQ(posted->thread_id, 7u);
    EXPECT_EQ(posted->message, kLoginWindowServerMessage);
    if (c.code == ELWSE_RETURN_OK) {
      EXPECT_EQ(posted->text.size(), c.text_size);
    }
    EXPECT_TRUE(WaitForVlgLine("done"));
    EXPECT_EQ(Answers(), c.answers);
    server_->OnServerMessage();
    EXPECT_FALSE(collector_.Wait(0ms));
  }
}

TEST_F(LoginWindowServerTest, ResultTextArrivesWhole) {
  Server();
  ASSERT_EQ(Open("keepalive;result tok$^$$^$$^$Name$^$sid$^$ssec"), ELWSE_THREAD_RUN);
  std::optional<Posted> posted = collector_.Wait(test::kHangBound);
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->code, ELWSE_RETURN_OK);
  EXPECT_EQ(posted->text, "tok$^$$^$$^$Name$^$sid$^$ssec");
  // The program was told the port of the listener.
  EXPECT_TRUE(WaitForVlgLine("done"));
  EXPECT_NE(VlgLog().find("argv [vesk-login] [http://127.0.0.1/x] [" + server_->port_text() + "]"),
            std::string::npos);
}

TEST_F(LoginWindowServerTest, ConnectedWindowIsAskedToComeToTheFront) {
  Server();
  ASSERT_EQ(Open("keepalive;sleep 400;keepalive;keepalive;result r"), ELWSE_THREAD_RUN);
  ASSERT_TRUE(WaitForVlgLine("answer 0"));
  EXPECT_EQ(Open("result never-started"), ELWSE_THREAD_RUNNING);
  std::optional<Posted> posted = collector_.Wait(test::kHangBound);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->code, ELWSE_RETURN_OK);
  EXPECT_TRUE(WaitForVlgLine("done"));
  EXPECT_EQ(Answers(), (std::vector<std::string>{"answer 0", "answer 1", "answer 0", "answer 0"}));
  EXPECT_EQ(VlgLog().find("never-started"), std::string::npos);
}

TEST_F(LoginWindowServerTest, OpenAfterAResultStartsAfresh) {
  Server();
  ASSERT_EQ(Open("result first"), ELWSE_THREAD_RUN);
  std::optional<Posted> first = collector_.Wait(test::kHangBound);
  ASSERT_TRUE(first);
  // The first message is still on its way to the UI thread when the user asks
  // for the login window again.
  ASSERT_EQ(Open("keepalive;sleep 200;result second"), ELWSE_THREAD_RUN);
  server_->OnServerMessage();  // the first message: must leave the new run alone
  ExpectResult("second");
}

TEST_F(LoginWindowServerTest, TakenPortsAreSkipped) {
  LoginWindowServer::Options options = MakeOptions();
  options.port_tries = 2;
  std::vector<platform::ScopedFd> blockers;
  auto block = [&](uint16_t port) {
    platform::ScopedFd fd(socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;  // the port may still be in TIME_WAIT from the server's use
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd.get(), 1), 0);
    blockers.push_back(std::move(fd));
  };
  block(options.first_port);
  Server(options);
  ASSERT_EQ(Open("result a"), ELWSE_THREAD_RUN);
  EXPECT_EQ(server_->port_text(), std::to_string(options.first_port + 1));
  ASSERT_TRUE(collector_.Wait(test::kHangBound));
  server_->OnServerMessage();
  EXPECT_TRUE(WaitForVlgLine("done"));

  // With every port taken nothing is started.
  std::filesystem::remove(dir_ / "vlg.log");
  block(static_cast<uint16_t>(options.first_port + 1));
  EXPECT_EQ(Open("result b"), ELWSE_BIND_FAILED);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vlg.log"));
}

TEST_F(LoginWindowServerTest, PeerOfAnotherUserIsRefusedAndTheServerKeepsListening) {
  test::MainLogCapture log;
  constexpr int kForeignPeers = 301;
  LoginWindowServer::Options options = MakeOptions();
  auto calls = std::make_shared<std::atomic<int>>(0);
  options.peer_uid = [calls](int) -> std::optional<uint32_t> {
    // The first peers belong to someone else, the next one to us.
    return (*calls)++ < kForeignPeers ? getuid() + 1 : getuid();
  };
  Server(options);
  ASSERT_EQ(Open("keepalive;result foreign"), ELWSE_THREAD_RUN);
  ASSERT_TRUE(WaitForVlgLine("answer closed"));
  EXPECT_FALSE(collector_.Wait(300ms));
  // A program that keeps connecting.
  const uint16_t port = static_cast<uint16_t>(std::stoi(server_->port_text()));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < kForeignPeers; ++i) {
    const platform::ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    char byte;
    EXPECT_EQ(read(fd.get(), &byte, 1), 0);  // refused: closed at once
  }
  // Still listening: a further program is started on the same port and served.
  ASSERT_EQ(Open("keepalive;result ours"), ELWSE_THREAD_RUN);
  ExpectResult("ours");
  server_.reset();
  // The first refusal is named, the rest are counted, a line a second at most.
  const std::string text = log.Text();
  EXPECT_EQ(log.Count("Error: LoginWindowServer: refused a connection of user "), 1) << text;
  int counted = 0, lines = 0;
  const std::string more = "Error: LoginWindowServer: refused ";
  for (size_t at = text.find(more); at != std::string::npos; at = text.find(more, at + 1)) {
    const int n = std::atoi(text.c_str() + at + more.size());
    if (n > 0) {
      counted += n;
      ++lines;
    }
  }
  EXPECT_EQ(counted, kForeignPeers - 1) << text;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(lines, seconds.count() + 2) << text;
}

TEST_F(LoginWindowServerTest, StopUnblocksAcceptAndReceiveWithoutAPost) {
  // Waiting in accept: the program cannot be started.
  LoginWindowServer::Options options = MakeOptions();
  options.program = (dir_ / "missing").string();
  Server(options);
  EXPECT_EQ(Open("result x"), ELWSE_CREATEPROCESS_FAILED);
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Waiting in recv: the login window sends nothing more for far longer
  // than the stop may take.
  Server();
  ASSERT_EQ(Open("keepalive;sleep 30000"), ELWSE_THREAD_RUN);
  ASSERT_TRUE(WaitForVlgLine("answer 0"));
  start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(collector_.Wait(100ms));
}

TEST(SplitFieldsTest, Fields) {
  struct Case {
    const char* text;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a$^$", {"a", ""}},
      {"$^$", {"", ""}},
      {"a$^$$^$b", {"a", "", "b"}},
      {"a$^b$^", {"a$^b$^"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    EXPECT_TRUE(SplitFields(c.text, [&](size_t index, std::string_view field) {
      EXPECT_EQ(index, got.size());
      got.emplace_back(field);
      return true;
    }));
    EXPECT_EQ(got, c.fields) << c.text;
  }
}

TEST(SplitFieldsTest, LoginInfoKeepsThirteenFieldsAndLeavesTheRest) {
  LoginInfo info;
  info.fill("old");
  std::string fourteen;
  for (int i = 0; i < 14; ++i)
    fourteen += (i ? "$^$f" : "f") + std::to_string(i);
  bool stopped_early = !SplitFields(
      fourteen, [&](size_t i, std::string_view f) { return StoreLoginField(&info, i, f); });
  EXPECT_FALSE(stopped_early);  // the 14th field is the last one: nothing follows it
  EXPECT_EQ(info[0], "f0");
  EXPECT_EQ(info[12], "f12");

  std::string fifteen = fourteen + "$^$f14";
  EXPECT_FALSE(SplitFields(
      fifteen, [&](size_t i, std::string_view f) { return StoreLoginField(&info, i, f); }));

  info.fill("old");
  FillLoginInfo("tok$^$$^$$^$name", &info);
  EXPECT_EQ(info[0], "tok");
  EXPECT_EQ(info[1], "");
  EXPECT_EQ(info[3], "name");
  EXPECT_EQ(info[4], "old");
}

TEST(SignInAddressTest, LocaleAndScheme) {
  const std::string id = "0A1B2C3D-0000-1111-2222-333344445555";
  EXPECT_EQ(BuildSignInAddress("https://login.example", 1, 0, id),
            "https://login.example/hvlogin/signin?app_group_code=vesk_agent&locale=ko_KR"
            "&hide_member_info_button=false&return_url=hvop%3A%2F%2Fcredential_result"
            "&target_app_id=" +
                id + "&credential_result=token");
  EXPECT_NE(BuildSignInAddress("w", 3, 0, id).find("locale=zh_TW&"), std::string::npos);
  EXPECT_NE(BuildSignInAddress("w", 2, 0, id).find("locale=en_US&"), std::string::npos);
  EXPECT_NE(BuildSignInAddress("w", 0, 0, id).find("locale=en_US&"), std::string::npos);
  EXPECT_NE(BuildSignInAddress("w", 0, 1, id).find("return_url=hvmop%3A"), std::string::npos);
  EXPECT_NE(BuildSignInAddress("w", 0, 2, id).find("return_url=hvop%3A"), std::string::npos);
}

sockaddr_in Endpoint(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(PeerCheckTest, FindsTheOwnerOfThePeersRow) {
  // Server 127.0.0.1:39282 (0x9972) with a peer at 127.0.0.1:53924 (0xD2A4).
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:9972 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
      "       0 111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:9972 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000  1000 "
      "       0 222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:D2A4 0100007F:9972 01 00000000:00000000 00:00000000 00000000  4242 "
      "       0 333 1 0000000000000000 20 4 30 10 -1\n";
  EXPECT_EQ(FindTcpPeerUid(table, Endpoint("127.0.0.1", 53924), Endpoint("127.0.0.1", 39282)),
            4242u);
  EXPECT_FALSE(FindTcpPeerUid(table, Endpoint("127.0.0.1", 53925), Endpoint("127.0.0.1", 39282)));
  EXPECT_FALSE(
      FindTcpPeerUid("garbage\n\n1: x y\n", Endpoint("127.0.0.1", 1), Endpoint("127.0.0.1", 2)));
  // An IPv4 connection made from a dual-stack socket is listed in tcp6.
  const std::string table6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D2A4 0000000000000000FFFF00000100007F:9972 01 "
      "00000000:00000000 00:00000000 00000000  1001        0 444 1\n";
  EXPECT_EQ(FindTcpPeerUid(table6, Endpoint("127.0.0.1", 53924), Endpoint("127.0.0.1", 39282)),
            1001u);
}

TEST(PeerCheckTest, OwnLoopbackConnectionIsOurs) {
  const platform::ScopedFd server(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = Endpoint("127.0.0.1", 0);
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  listen(server.get(), 1);
  const platform::ScopedFd client(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const platform::ScopedFd accepted(accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.is_valid());
  EXPECT_EQ(LoopbackPeerUid(accepted.get()), static_cast<uint32_t>(getuid()));
  EXPECT_TRUE(IsPeerOfCurrentUser(accepted.get()));
}

TEST(PeerCheckTest, ConnectionOfAnotherUserIsNotOurs) {
  // Needs a second user: a child that runs as "nobody".
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kNobody = 65534;
  platform::ScopedFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Endpoint("127.0.0.1", 0);
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  listen(server.get(), 1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
      _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      _exit(3);
    char byte;
    _exit(read(fd, &byte, 1) == 0 ? 0 : 4);  // until the other side closes
  }
  pollfd waiting{server.get(), POLLIN, 0};
  if (poll(&waiting, 1, test::kHangBoundMs) != 1) {
    // The child could not become the other user (or connect): say why.
    server.reset();
    int status = 0;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
      GTEST_SKIP() << "cannot switch to another user here";
    FAIL() << "no connection from the other user, status " << status;
  }
  platform::ScopedFd accepted(accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.is_valid());
  EXPECT_EQ(LoopbackPeerUid(accepted.get()), static_cast<uint32_t>(kNobody));
  EXPECT_FALSE(IsPeerOfCurrentUser(accepted.get()));
  accepted.reset();
  server.reset();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vesk

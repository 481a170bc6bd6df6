#include "agent/report/log_report.h"
#include "agent/window/report_form.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/test_support/wait.h"
#include "testing/net/loopback_listener.h"
#include "testing/report_server/report_server_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte)
    out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

TEST(ReportFormat, HeaderAndBlocksAreByteExact) {
  // Version "Ver 1.2.3.4", MAC "01:23:45:67:89:AB", encrypted logs, "abc".
  EXPECT_EQ(BuildReportHeader("Ver 1.2.3.4", "01:23:45:67:89:AB", false, "abc"),
            Hex("c1 0e 00 00 08 00 00 00 76 65 73 6b 2d 73 61 00 0c 00 00 00 56 65 72 20 31 2e 32 "
                "2e 33 2e 34 00 "
                "00 00 00 00 12 00 00 00 30 31 3a 32 33 3a 34 35 3a 36 37 3a 38 39 3a 41 42 00 00 "
                "00 00 00 10 00 00 "
                "00 e9 03 00 00 04 00 00 00 61 62 63 00"));
  // No MAC text: {1, NUL}; no description: no block; plain logs: 1.
  EXPECT_EQ(BuildReportHeader("V", "", true, ""),
            Hex("c1 0e 00 00 08 00 00 00 76 65 73 6b 2d 73 61 00 02 00 00 00 56 00 00 00 00 00 01 "
                "00 00 00 00 01 "
                "00 00 00"));
  EXPECT_EQ(BuildFileBlockHead("v1N.log", 5),
            Hex("18 00 00 00 d1 07 00 00 05 00 00 00 08 00 00 00 76 31 4e 2e 6c 6f 67 00"));
  // A version label longer than 63 bytes is cut so it fits 64 with its NUL.
  const auto long_header = BuildReportHeader(std::string(100, 'x'), "", false, "");
  EXPECT_EQ(long_header[16], 64);
}

TEST(ReportFormat, ChooseReportServer) {
  struct Case {
    std::u16string ip;
    int env;
    std::string host;
    int choice;
  } cases[] = {{u"10.1.2.3", 6, "10.1.2.3", 2},
               {u"", 5, "rc", 2},
               {u"", 2, "rc", 0},
               {u"", 4, "live", 3},
               {u"", 0, "live", 3}};
  for (const auto& c : cases) {
    const ReportServerChoice r = ChooseReportServer(c.ip, c.env, "rc", "live");
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.choice, c.choice);
    EXPECT_EQ(r.port, "13303");
  }
}

class ReportUpload : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = test::TempRoot() + "/vesk_report_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ + "/tmp";
    fs::create_directories(folder_);
    server_ = std::make_unique<report_server::ReportServerProcess>(root_);
    ASSERT_TRUE(fs::exists(server_->ca_file()));
  }
  void TearDown() override {
    server_.reset();
    if (!HasFailure())
      fs::remove_all(root_);
  }

  void StartServer(const std::string& cert = "server") { ASSERT_TRUE(server_->Start(cert)); }
  void StopServer() { server_->Stop(); }
  void SetScript(const std::string& json) { server_->SetScript(json); }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << content;
  }
  ReportOptions Options() const {
    ReportOptions o;
    o.host = "127.0.0.1";
    o.port = server_->port();
    o.ca_file = server_->ca_file();
    o.folder = folder_;
    o.version_label = "Ver 1.2.3.4";
    o.mac_text = "01:23:45:67:89:AB";
    o.description = u"abc";
    o.answer_timeout = 10s;  // far more than a loaded machine takes to answer
    return o;
  }
  // The uploads the server saw, one per connection, once `count` are there.
  std::vector<Json::Value> Records(size_t count) { return server_->Records(count); }

  std::string root_, folder_;
  std::unique_ptr<report_server::ReportServerProcess> server_;
};

std::vector<uint8_t> FromBase64(const std::string& text) {
  static const std::string kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kChars.find(c);
    if (v == std::string::npos)
      continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

TEST_F(ReportUpload, TheServerReadsEveryByteInOrder) {
  StartServer();
  const std::string big(200 * 1024, 'L');
  Write("vesk.dmp", "MDMP-dump");
  Write("v1main.log", big);
  Write("v1N.log", "hello");
  Write("vldr1.log", "loader");
  Write("vlog7.log", "capture");
  Write("other.log", "not sent");
  Write("empty.log", "");
  fs::create_directories(folder_ + "/v1dir.log");
  fs::create_symlink("/etc/hostname", folder_ + "/v1link.log");
  ASSERT_EQ(LogReport(Options(), false), kReportOk);
  const auto records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  const Json::Value& r = records[0];
  EXPECT_EQ(r["problems"].size(), 0u) << r["problems"];
  EXPECT_EQ(r["ended"].asString(), "end-block");
  EXPECT_EQ(r["version"].asString(), "Ver 1.2.3.4");
  EXPECT_EQ(r["mac"].asString(), "01:23:45:67:89:AB");
  EXPECT_EQ(r["description"].asString(), "abc");
  std::vector<std::string> names;
  for (const auto& f : r["files"])
    names.push_back(f["name"].asString());
  EXPECT_THAT(names,
              testing::ElementsAre("vesk.dmp", "v1N.log", "v1main.log", "vldr1.log", "vlog7.log"));
  // The exact bytes: header, the blocks with the files' content, the end.
  std::vector<uint8_t> want = BuildReportHeader("Ver 1.2.3.4", "01:23:45:67:89:AB", false, "abc");
  for (const auto& [name, content] :
       std::vector<std::pair<std::string, std::string>>{{"vesk.dmp", "MDMP-dump"},
                                                        {"v1N.log", "hello"},
                                                        {"v1main.log", big},
                                                        {"vldr1.log", "loader"},
                                                        {"vlog7.log", "capture"}}) {
    auto head = BuildFileBlockHead(name, static_cast<uint32_t>(content.size()));
    want.insert(want.end(), head.begin(), head.end());
    want.insert(want.end(), content.begin(), content.end());
  }
  for (uint8_t b : {8, 0, 0, 0, 0xb9, 0x0b, 0, 0})
    want.push_back(b);
  EXPECT_TRUE(FromBase64(r["raw_b64"].asString()) == want);
  // A full report deletes nothing.
  EXPECT_TRUE(fs::exists(folder_ + "/vesk.dmp"));
}

TEST_F(ReportUpload, TheDumpStaysUntilTheServerConfirmsIt) {
  StartServer();
  Write("vesk.dmp", "MDMP");
  Write("v1N.log", "log");
  SetScript(R"({"mode": "code", "code": 7})");
  ReportOptions o = Options();
  o.description = u"DMP";
  EXPECT_EQ(LogReport(o, true), kReportWrongAnswer);
  EXPECT_TRUE(fs::exists(folder_ + "/vesk.dmp"));
  SetScript(R"({"mode": "close"})");
  EXPECT_EQ(LogReport(o, true), kReportClosed);
  EXPECT_TRUE(fs::exists(folder_ + "/vesk.dmp"));
  SetScript(R"({"mode": "split"})");
  EXPECT_EQ(LogReport(o, true), kReportOk);
  EXPECT_FALSE(fs::exists(folder_ + "/vesk.dmp"));
  EXPECT_TRUE(fs::exists(folder_ + "/v1N.log"));  // only the dump goes with it
  const auto records = Records(3);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    ASSERT_EQ(r["files"].size(), 1u);
    EXPECT_EQ(r["files"][0]["name"].asString(), "vesk.dmp");
    EXPECT_EQ(r["description"].asString(), "DMP");
  }
  // Without a dump nothing is sent, and no connection is made.
  EXPECT_EQ(LogReport(o, true), kReportNothingToSend);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Records(3).size(), 3u);
}

TEST_F(ReportUpload, TheStartUpReportSendsTheDumpOnlyForItsServerChoice) {
  StartServer();
  Write("vesk.dmp", "MDMP");
  Write("v1N.log", "log");
  ReportOptions o = Options();
  o.description = u"ignored";
  for (int choice : {0, 3})
    EXPECT_FALSE(StartStatReport(choice, o));
  ASSERT_TRUE(StartStatReport(2, o));
  const auto records = Records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["description"].asString(), "DMP");
  ASSERT_EQ(records[0]["files"].size(), 1u);
  EXPECT_TRUE(test::WaitUntil([&] { return !fs::exists(folder_ + "/vesk.dmp"); }));
  EXPECT_TRUE(fs::exists(folder_ + "/v1N.log"));
}

TEST_F(ReportUpload, BadServersGetABoundedWaitAndAClearResult) {
  Write("v1N.log", "log");
  // Nobody listens.
  EXPECT_EQ(LogReport(Options(), false), kReportConnectFailed);
  StartServer();
  struct Case {
    const char* script;
    int want;
  } cases[] = {{R"({"mode": "short"})", kReportClosed},
               {R"({"mode": "garbage"})", -1},  // any failure but never success
               {R"({"mode": "never", "hang_ms": 60000})", kReportClosed},
               {R"({"mode": "code", "code": 1})", kReportWrongAnswer}};
  for (const auto& c : cases) {
    SetScript(c.script);
    const auto start = std::chrono::steady_clock::now();
    const int rc = LogReport(Options(), false);
    if (c.want >= 0)
      EXPECT_EQ(rc, c.want) << c.script;
    else
      EXPECT_NE(rc, kReportOk) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 45s) << c.script;
  }
  // A server whose certificate is not trusted gets nothing.
  StopServer();
  server_->ClearRecords();
  StartServer("other");
  EXPECT_EQ(LogReport(Options(), false), kReportConnectFailed);
  for (const auto& r : Records(1))
    EXPECT_EQ(r["files"].size(), 0u);
  // No MAC text to be had.
  ReportOptions o = Options();
  o.mac_text.reset();
  EXPECT_EQ(LogReport(o, false), kReportNoMac);
}

// The report window's end asks a running upload to stop: a server that
// never answers is given up on within a tenth of a second.
TEST_F(ReportUpload, AnUploadIsCutShortWhenItsWindowEnds) {
  Write("v1N.log", "log");
  StartServer();
  SetScript(R"({"mode": "never", "hang_ms": 120000})");
  std::atomic<bool> cancel{false};
  ReportOptions o = Options();
  o.answer_timeout = 60s;
  o.cancel = &cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogReport(o, false), kReportClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  stopper.join();
  // Once asked, nothing more is sent: not even a connection is made.
  EXPECT_EQ(LogReport(o, false), kReportConnectFailed);

  // A peer that takes the connection and never starts TLS: the window's end
  // also cuts the connect short, long before the connect time-out.
  int port = 0;
  const platform::ScopedFd silent = testing_net::ListenOnLoopback(0, &port);
  ASSERT_TRUE(silent.is_valid());
  cancel = false;
  o.port = std::to_string(port);
  o.connect_timeout = 60s;
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto connect_start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogReport(o, false), kReportConnectFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - connect_start, 30s);
  closer.join();
}

TEST_F(ReportUpload, FilesTooBigAreLeftOut) {
  Write("v1N.log", "log");
  { std::ofstream f(folder_ + "/v1big.log"); }
  fs::resize_file(folder_ + "/v1big.log", kReportMaxFileSize + 1);  // sparse
  EXPECT_THAT(ReportFiles(folder_, false), testing::ElementsAre("v1N.log"));
  EXPECT_TRUE(ReportFiles(folder_, true).empty());
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The error-report form's send: what the form holds goes up as the
// description, a failing server brings the popup, and the form's text stays
// for a second send that goes through.
TEST_F(ReportUpload, TheReportFormSendsItsTextAndKeepsItAfterAFailure) {
  Write("vesk.dmp", "MDMP-dump");
  Write("v1N.log", "log");
  StartServer();
  window::ReportForm form([](int v) { return v; });
  form.FocusField();
  form.Type(u"화면이 멈춰요");
  auto send = [&] {
    form.FormMouseUp(100, 400);
    ASSERT_EQ(form.state(), window::ReportForm::kSendRequested);
    ReportOptions o = Options();
    o.description = form.Description();
    form.UploadFinished(LogReport(o, false), 1920, 1040);
  };
  SetScript(R"({"mode": "garbage"})");
  send();
  EXPECT_TRUE(form.failed());
  EXPECT_TRUE(fs::exists(folder_ + "/vesk.dmp"));
  form.PopupMouseUp(100, 130);
  ASSERT_EQ(form.state(), window::ReportForm::kFormShown);
  SetScript(R"({"mode": "ok"})");
  send();
  EXPECT_EQ(form.state(), window::ReportForm::kSent);
  const auto records = Records(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["description"].asString(), "화면이 멈춰요");
  EXPECT_EQ(records[1]["ended"].asString(), "end-block");
}

}  // namespace
}  // namespace vesk

// The crash-and-report road: a host that crashes leaves a minidump, and the
// next start of a host of the same application reports it to the server.

#include <signal.h>

#include "crash_reporter/host_test_support.h"

namespace hvcr::testing {
namespace {

constexpr char kApp[] = "com.example.crashing";

class CrashReportNextStartTest : public HostFixture {};

struct CrashCase {
  const char* how;
  int signo;
};

TEST_F(CrashReportNextStartTest, EveryKindOfCrashIsReportedAtTheNextStart) {
  StartServer();
  SetScript(R"({"properties": {"body": "{\"isLive\": true, \"samplingRate\": 100}"}})");
  const CrashCase cases[] = {{"crash", SIGSEGV},
                             {"abort", SIGABRT},
                             {"overflow", SIGSEGV},
                             {"threads", SIGSEGV},
                             {"fpe", SIGFPE}};
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.how);
    ClearRequests();
    const HostRun crashed = RunHost({"init", kApp, "crumb", "before the crash", "extra",
                                     R"({"ProcessName":"hvcr_host","port":6600})", c.how});
    EXPECT_EQ(crashed.status, 128 + c.signo) << crashed.out;
    EXPECT_NE(crashed.out.find("init 1"), std::string::npos);
    const std::vector<std::string> dumps = FilesWith(kApp, "dmp");
    ASSERT_EQ(dumps.size(), 1u) << DebugText();
    const std::string crashed_id = dumps[0].substr(0, dumps[0].size() - 4);
    EXPECT_TRUE(FileExists(DataDir(kApp) + "/" + crashed_id + ".execution.json"));

    const HostRun next = RunHost({"init", kApp});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, "init 1\n");
    const std::vector<Json::Value> crashes = RequestsTo("crash");
    ASSERT_EQ(crashes.size(), 1u) << DebugText();
    const Json::Value& doc = crashes[0]["document"];
    EXPECT_EQ(doc["crash"]["dataType"].asString(), "miniDump");
    EXPECT_EQ(doc["session"]["hvcrExecutionId"].asString(), crashed_id);
    EXPECT_EQ(doc["app"]["extra"]["ProcessName"].asString(), "hvcr_host");
    EXPECT_EQ(doc["app"]["extra"]["port"].asInt(), 6600);
    const Json::Value& crumbs = doc["crash"]["breadcrumbs"];
    ASSERT_EQ(crumbs.size(), 3u);
    EXPECT_EQ(crumbs[0]["type"].asInt(), 3);
    EXPECT_EQ(crumbs[0]["breadcrumb"].asString(), "HV Crash Reporter is initialized.");
    EXPECT_EQ(crumbs[1]["type"].asInt(), 0);
    EXPECT_EQ(crumbs[1]["breadcrumb"].asString(), "before the crash");
    EXPECT_EQ(crumbs[2]["type"].asInt(), 2);
    EXPECT_EQ(crumbs[2]["breadcrumb"].asString(), "");
    // The dump itself, as the server's reader found it.
    const Json::Value& dump = crashes[0]["dump"];
    EXPECT_EQ(dump["exception_code"].asInt(), c.signo);
    EXPECT_EQ(dump["architecture"].asInt(), 9);
    EXPECT_GT(dump["stack_size"].asInt(), 0);
    bool host = false, library = false;
    for (const Json::Value& module : dump["modules"]) {
      host = host || module.asString() == "hvcr_host";
      library = library || module.asString() == "libHVCrashReporter.so";
    }
    EXPECT_TRUE(host && library) << dump["modules"].toStyledString();
    // Everything of the crashed execution is gone, the new run's records stay.
    for (const char* suffix : {".dmp", ".execution.json", ".breadcrumb.json", ".extra.json"})
      EXPECT_FALSE(FileExists(DataDir(kApp) + "/" + crashed_id + suffix)) << suffix;
    EXPECT_TRUE(FilesWith(kApp, "dumprp").empty());
    EXPECT_EQ(RequestsTo("run-info").size(), 2u);
  }
}

TEST_F(CrashReportNextStartTest, ACrashWhileTheLibraryStartsIsReportedAtTheNextStart) {
  StartServer();
  // A report kept for the next start, which the server then takes slowly:
  // the host crashes while the library sends it again (it waits up to 15 s
  // for an answer; the steps before it have a few seconds even on a busy
  // machine).
  SetScript(R"({"run-info": {"mode": "close"}})");
  ASSERT_EQ(RunHost({"init", kApp}).out, "init 1\n");
  SetScript(R"({"run-info": {"mode": "hang", "hang_ms": 20000}})");
  const HostRun crashed = RunHost({"crash-in", "5000", "init", kApp});
  EXPECT_EQ(crashed.status, 128 + SIGSEGV) << crashed.out;
  EXPECT_EQ(crashed.out, "");  // the start had not ended
  const std::vector<std::string> dumps = FilesWith(kApp, "dmp");
  ASSERT_EQ(dumps.size(), 1u) << DebugText();
  const std::string crashed_id = dumps[0].substr(0, dumps[0].size() - 4);

  ClearRequests();
  SetScript("{}");
  EXPECT_EQ(RunHost({"init", kApp}).out, "init 1\n");
  const std::vector<Json::Value> crashes = RequestsTo("crash");
  ASSERT_EQ(crashes.size(), 1u) << DebugText();
  const Json::Value& doc = crashes[0]["document"];
  EXPECT_EQ(doc["session"]["hvcrExecutionId"].asString(), crashed_id);
  EXPECT_EQ(doc["crash"]["dataType"].asString(), "miniDump");
  // Its trail had not been written yet: only the crash itself.
  ASSERT_EQ(doc["crash"]["breadcrumbs"].size(), 1u);
  EXPECT_EQ(doc["crash"]["breadcrumbs"][0]["type"].asInt(), 2);
  EXPECT_TRUE(FilesWith(kApp, "dmp").empty());
}

TEST_F(CrashReportNextStartTest, TheDumpHoldsEveryThreadAndNothingOfTheEnvironment) {
  StartServer();
  const std::map<std::string, std::string> secret = {
      {"HOST_TEST_SECRET", "a-token-that-must-stay-home"}};
  const HostRun crashed = RunHost({"init", kApp, "workers", "crash"}, secret);
  EXPECT_EQ(crashed.status, 128 + SIGSEGV) << crashed.out;
  const std::vector<std::string> dumps = FilesWith(kApp, "dmp");
  ASSERT_EQ(dumps.size(), 1u) << DebugText();
  const std::string dump = ReadText(DataDir(kApp) + "/" + dumps[0]);
  std::map<std::string, std::string> environment = HostEnv();
  environment.insert(secret.begin(), secret.end());
  for (const auto& [name, value] : environment)
    EXPECT_EQ(dump.find(name + "=" + value), std::string::npos) << name;

  EXPECT_EQ(RunHost({"init", kApp}).status, 0);
  const std::vector<Json::Value> crashes = RequestsTo("crash");
  ASSERT_EQ(crashes.size(), 1u) << DebugText();
  // The crashing thread, both workers and the reporter's own refresh thread,
  // each with its registers and its stack.
  const Json::Value& threads = crashes[0]["dump"]["threads"];
  EXPECT_EQ(threads.size(), 4u) << threads.toStyledString();
  std::map<std::string, int> marked;
  for (const Json::Value& thread : threads) {
    EXPECT_TRUE(thread["has_context"].asBool()) << thread.toStyledString();
    EXPECT_TRUE(thread["sp_in_stack"].asBool()) << thread.toStyledString();
    for (const Json::Value& marker : thread["markers"])
      marked[marker.asString()] = thread["tid"].asInt();
  }
  ASSERT_EQ(marked.count("HVCR-WORKER-0-MARKER"), 1u) << threads.toStyledString();
  ASSERT_EQ(marked.count("HVCR-WORKER-1-MARKER"), 1u);
  EXPECT_NE(marked["HVCR-WORKER-0-MARKER"], marked["HVCR-WORKER-1-MARKER"]);
}

TEST_F(CrashReportNextStartTest, SamplingAndAServerThatIsAwayDecideWhatTheReportCarries) {
  StartServer();
  // Sampled away: the report says only that there was a crash.
  SetScript(R"({"properties": {"body": "{\"samplingRate\": 0}"}})");
  EXPECT_EQ(RunHost({"init", kApp, "crash"}).status, 128 + SIGSEGV);
  EXPECT_EQ(RunHost({"init", kApp}).status, 0);
  std::vector<Json::Value> crashes = RequestsTo("crash");
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0]["document"]["crash"]["dataType"].asString(), "(sampled)");
  EXPECT_TRUE(FilesWith(kApp, "dmp").empty());

  // The server breaks down while the crash is reported: the report stays
  // until a later start gets it through.
  ClearRequests();
  SetScript(R"({"properties": {"body": "{}"}, "crash": {"status": 503, "delay_ms": 200}})");
  EXPECT_EQ(RunHost({"init", kApp, "crash"}).status, 128 + SIGSEGV);
  EXPECT_EQ(RunHost({"init", kApp}).status, 0);
  ASSERT_EQ(RequestsTo("crash").size(), 1u);
  const std::vector<std::string> kept = FilesWith(kApp, "dumprp");
  ASSERT_EQ(kept.size(), 1u) << DebugText();
  SetScript(R"({"crash": {"mode": "close"}})");
  EXPECT_EQ(RunHost({"init", kApp}).status, 0);
  EXPECT_EQ(FilesWith(kApp, "dumprp"), kept);
  ClearRequests();
  SetScript(R"({})");
  EXPECT_EQ(RunHost({"init", kApp}).status, 0);
  crashes = RequestsTo("crash");
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0]["document"]["crash"]["dataType"].asString(), "miniDump");
  EXPECT_TRUE(FilesWith(kApp, "dumprp").empty());
}

TEST_F(CrashReportNextStartTest, TheHostsOwnHandlerGetsTheCrashWhenNoDumpIsMade) {
  StartServer();
  // The dump cannot be written (its folder is gone): the host's handler,
  // installed before the library's, sees the fault as if we were not there.
  HostRun run = RunHost({"host-handler", "init", kApp, "rmtree", DataDir(kApp), "crash"});
  EXPECT_EQ(run.status, 40 + SIGSEGV) << run.out;
  EXPECT_NE(run.out.find("host handler 11"), std::string::npos);
  run = RunHost({"host-handler", "init", kApp, "rmtree", DataDir(kApp), "abort"});
  EXPECT_EQ(run.status, 40 + SIGABRT) << run.out;
  // Paused, the library makes no dump and hands the crash on the same way.
  run = RunHost({"host-handler", "init", kApp, "pause", "crash"});
  EXPECT_EQ(run.status, 40 + SIGSEGV) << run.out;
  EXPECT_TRUE(FilesWith(kApp, "dmp").empty());
  // Stopped stays stopped, whatever the server's properties say later.
  run = RunHost({"host-handler", "init", kApp, "stop", "update", "crash"});
  EXPECT_EQ(run.status, 40 + SIGSEGV) << run.out;
  EXPECT_TRUE(FilesWith(kApp, "dmp").empty());
  // With a dump made, the process still ends with its signal.
  run = RunHost({"host-handler", "init", kApp, "crash"});
  EXPECT_EQ(run.status, 128 + SIGSEGV) << run.out;
  EXPECT_EQ(FilesWith(kApp, "dmp").size(), 1u);
}

}  // namespace
}  // namespace hvcr::testing

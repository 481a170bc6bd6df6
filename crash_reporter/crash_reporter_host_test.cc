// The library's exports in host processes of their own: refusals, the
// start-up against servers that answer well, slowly, wrongly or not at all,
// handled exceptions, the properties refresh and the UE4 crash folders.

#include <dlfcn.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>

#include "crash_reporter/host_test_support.h"

namespace hvcr::testing {
namespace {

constexpr char kApp[] = "com.example.host";

class CrashReporterHostTest : public HostFixture {};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST_F(CrashReporterHostTest, ExportsAreTheThirteenFunctionsOfTheirVersion) {
  void* library =
      dlopen((BuildDir() + "/lib/libHVCrashReporter.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"Initialize", "InitCrashReporter", "StopHVCrashReporter", "Pause",
                           "Resume", "UpdateServerProperty", "UpdateAppVersion",
                           "HandledExceptionLog", "LeaveBreadCrumbUserDefine", "Crash", "TestCrash",
                           "SetAppExtraData", "OnetimeSendCrashReport"})
    EXPECT_NE(dlvsym(library, name, "HVCR_1.0"), nullptr) << name;
  EXPECT_EQ(dlsym(library, "_ZN4hvcr10HvcrPlugin3GetEv"), nullptr);
}

TEST_F(CrashReporterHostTest, EveryExportRefusesBeforeInitialisation) {
  const HostRun run =
      RunHost({"crumb", "x", "handled", "x", "extra", "{}", "version", "1", "2", "pause", "resume",
               "stop", "update", "crash", "onetime", "p", "-", "n"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "extra 0\nversion 0\npause 0\nresume 0\ncrash 0\nonetime 0\n");
  EXPECT_EQ(DebugText(),
            "[HVCR] LeaveBreadCrumbUserDefine failed. - HVCR is not initialized \n"
            "[HVCR] HandledExceptionLog failed. - HVCR is not initialized \n"
            "[HVCR] SetAppExtraData failed. - HVCR is not initialized \n"
            "[HVCR] UpdateAppVersion failed. - HVCR is not initialized \n"
            "[HVCR] Pause failed. - HVCR is not initialized \n"
            "[HVCR] Resume failed. - HVCR is not initialized \n"
            "[HVCR] StopHVCrashReporter failed. - HVCR is not initialized \n"
            "[HVCR] UpdateServerProperty failed. - HVCR is not initialized \n"
            "[HVCR] Crash failed. - HVCR is not initialized \n"
            "[HVCR] Start OnetimeSendCrashReport\n"
            "[HVCR] OnetimeSendCrashReport failed. - ue4DumpPath is empty\n");
  // TestCrash needs nothing.
  EXPECT_EQ(RunHost({"testcrash"}).status, 128 + SIGSEGV);
}

TEST_F(CrashReporterHostTest, ApplicationIds) {
  StartServer();
  struct Case {
    const char* id;
    const char* result;
    size_t warnings;
    const char* line;
  } cases[] = {
      {"HVCR AppId", "init 0\n", 0, "[HVCR] Initialize failed. - Please set HVCR AppId\n"},
      {"", "init 0\n", 0, "[HVCR] AppId is empty\n"},
      {"hvcr appid", "init 1\n", 1, "[HVCR] HV Crash Reporter is initialized. \n"},
      {"1a.b", "init 1\n", 1, "[HVCR] HV Crash Reporter is initialized. \n"},
      {"1ab", "init 1\n", 2, "[HVCR] HV Crash Reporter is initialized. \n"},
      {"../escape", "init 0\n", 1, "[HVCR] Initialize failed. - AppId is not correct\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    unlink((root_ + "/debug.log").c_str());
    const HostRun run = RunHost({"initialize", c.id});
    EXPECT_EQ(run.out, c.result);
    EXPECT_EQ(Count(DebugText(), "[HVCR] AppId is not correct - " + std::string(c.id) + "\n"),
              c.warnings);
    EXPECT_NE(DebugText().find(c.line), std::string::npos) << DebugText();
  }
  EXPECT_FALSE(FileExists(root_ + "/state/Halvan/escape"));
  // Once started: a second start, pause and resume twice.
  unlink((root_ + "/debug.log").c_str());
  const HostRun run = RunHost({"init", kApp, "init", kApp, "pause", "pause", "resume", "resume"});
  EXPECT_EQ(run.out, "init 1\ninit 0\npause 1\npause 0\nresume 1\nresume 0\n");
  EXPECT_NE(DebugText().find("[HVCR] Initialize failed. - aleady initialized\n"),
            std::string::npos);
}

TEST_F(CrashReporterHostTest, TheHostsOwnVersionIsReportedWhenItStatesOne) {
  StartServer();
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* version;
    const char* build;
  } cases[] = {{"hvcr_host", {"init", kApp}, "2.5.0-test", "7"},
               {"hvcr_plain_host", {kApp}, "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ClearRequests();
    unlink((root_ + "/debug.log").c_str());
    EXPECT_EQ(RunProgram(c.program, c.args).out, "init 1\n");
    const std::vector<Json::Value> runs = RequestsTo("run-info");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["document"]["app"]["version"].asString(), c.version);
    EXPECT_EQ(runs[0]["document"]["app"]["build"].asString(), c.build);
    EXPECT_EQ(DebugText().find("pvProductVersion: 2.5.0-test") != std::string::npos,
              *c.version != '\0');
  }
}

TEST_F(CrashReporterHostTest, HandledExceptionsAreLimitedAndSampled) {
  StartServer();
  SetScript(R"({"properties": {"body": "{\"handledExceptionSamplingRate\": 100}"}})");
  HostRun run =
      RunHost({"init", kApp, "extra", R"({"k":"v"})", "handled", "first", "handled", "second"});
  EXPECT_EQ(run.out, "init 1\nextra 1\n");
  std::vector<Json::Value> crashes = RequestsTo("crash");
  ASSERT_EQ(crashes.size(), 1u);
  const Json::Value& doc = crashes[0]["document"];
  EXPECT_EQ(doc["crash"]["dataType"].asString(), "stacktrace");
  EXPECT_TRUE(doc["crash"]["isHandled"].asBool());
  EXPECT_EQ(doc["crash"]["data"][0].asString(), "first");
  EXPECT_EQ(doc["app"]["extra"]["k"].asString(), "v");
  const Json::Value& crumbs = doc["crash"]["breadcrumbs"];
  EXPECT_EQ(crumbs[crumbs.size() - 1]["type"].asInt(), 1);
  EXPECT_EQ(crumbs[crumbs.size() - 1]["breadcrumb"].asString(), "first");
  EXPECT_EQ(Count(DebugText(), "Skip saveExceptionInfo file : too many exception occurred\n"), 1u);
  // The built-in rate drops them all, after their breadcrumb.
  ClearRequests();
  SetScript(R"({})");
  run = RunHost({"init", "com.example.other", "handled", "dropped"});
  EXPECT_TRUE(RequestsTo("crash").empty());
  EXPECT_EQ(Count(DebugText(), "Skip saveExceptionInfo file : less sampling rate\n"), 1u);
}

TEST_F(CrashReporterHostTest, ExtraDataIsCheckedAndStoredAsGiven) {
  StartServer();
  const HostRun run = RunHost({"init", kApp, "extra", "", "extra", "{\"long\": \"\xC7\xD1\"}",
                               "extra", "{\"b\":2}", "pause", "extra", "{\"c\":3}"},
                              {{"HVCR_ANSI_CODEPAGE", "CP949"}});
  EXPECT_EQ(run.out, "init 1\nextra 0\nextra 1\nextra 1\npause 1\nextra 0\n");
  const std::string debug = DebugText();
  EXPECT_NE(debug.find("HVCrashReporter SetExtraData function parameter is not in JSON format\n"),
            std::string::npos);
  EXPECT_NE(debug.find("[HVCR] SetExtraData failed : HVCR is Paused\n"), std::string::npos);
  // The last accepted text, whole and alone; a refused one leaves it.
  const std::vector<std::string> files = FilesWith(kApp, "json");
  std::string extra;
  for (const std::string& name : files) {
    if (name.find(".extra.json") != std::string::npos)
      extra = ReadText(DataDir(kApp) + "/" + name);
  }
  EXPECT_EQ(extra, "{\"b\":2}");
}

TEST_F(CrashReporterHostTest, StartUpAgainstServersThatDoNotAnswerWell) {
  // Each start still succeeds within its deadlines, says why in the log, and
  // keeps the run-information report for a later start.
  struct Case {
    const char* name;
    const char* script;
    const char* cert;
    const char* reason;
  } cases[] = {
      {"untrusted certificate", "{}", "other", "reason : "},
      {"no answer", R"({"properties": {"mode": "close"}, "run-info": {"mode": "close"}})", "server",
       "WinHttpReceiveResponse failed"},
      {"too slow", R"({"properties": {"mode": "hang", "hang_ms": 60000},
                       "run-info": {"mode": "hang", "hang_ms": 60000}})",
       "server", "reason : "},
      {"garbage", R"({"properties": {"body": "<html>oops</html>"}, "run-info": {"status": 500}})",
       "server", "Failed to parse the JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopServer();
    StartServer(c.cert);
    SetScript(c.script);
    unlink((root_ + "/debug.log").c_str());
    std::string app = std::string("com.example.") + c.name;
    std::replace(app.begin(), app.end(), ' ', '-');
    // A time-out of its own, far below the server's hang and far above what
    // a loaded machine takes for an answer.
    const HostRun run = RunHost({"init", app}, {{"HVCR_HTTP_TIMEOUT_MS", "5000"}});
    EXPECT_EQ(run.out, "init 1\n");
    EXPECT_LT(run.seconds, 45.0);
    EXPECT_NE(DebugText().find(c.reason), std::string::npos) << DebugText();
    EXPECT_EQ(FilesWith(app, "runrp").size(), 1u) << DebugText();
    // A good server later takes the kept report, and the new one.
    StopServer();
    StartServer();
    ClearRequests();
    SetScript("{}");
    EXPECT_EQ(RunHost({"init", app}).out, "init 1\n");
    EXPECT_EQ(RequestsTo("run-info").size(), 2u);
    EXPECT_TRUE(FilesWith(app, "runrp").empty());
  }
}

TEST_F(CrashReporterHostTest, KeptReportsAreSentAgainTwentyAtATime) {
  StartServer();
  // A report that the server did not take, 25 copies of it (the oldest
  // first) and one from more than 30 days ago.
  SetScript(R"({"run-info": {"mode": "close"}})");
  ASSERT_EQ(RunHost({"init", kApp}).out, "init 1\n");
  const std::vector<std::string> first = FilesWith(kApp, "runrp");
  ASSERT_EQ(first.size(), 1u);
  const std::string report = ReadText(DataDir(kApp) + "/" + first[0]);
  unlink((DataDir(kApp) + "/" + first[0]).c_str());
  const time_t now = time(nullptr);
  auto keep = [&](const std::string& name, time_t mtime) {
    const std::string path = DataDir(kApp) + "/" + name;
    std::ofstream(path) << report;
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path.c_str(), times);
  };
  std::vector<std::string> newest;
  for (int i = 10; i < 35; ++i) {
    keep("kept" + std::to_string(i) + ".runrp", now - 1000 + i);
    if (i >= 30)
      newest.push_back("kept" + std::to_string(i) + ".runrp");
  }
  keep("stale.runrp", now - 31 * 24 * 3600);
  ClearRequests();
  SetScript("{}");
  EXPECT_EQ(RunHost({"init", kApp}).out, "init 1\n");
  EXPECT_EQ(RequestsTo("run-info").size(), 21u);  // twenty kept ones and its own
  EXPECT_EQ(FilesWith(kApp, "runrp"), newest);    // the newest five wait
  EXPECT_NE(DebugText().find("stale.runrp (never delivered)"), std::string::npos);
  // Refused for good (4xx): dropped, not kept for another try.
  ClearRequests();
  SetScript(R"({"run-info": {"status": 404}})");
  EXPECT_EQ(RunHost({"init", kApp}).out, "init 1\n");
  EXPECT_EQ(RequestsTo("run-info").size(), 6u);
  EXPECT_TRUE(FilesWith(kApp, "runrp").empty());
}

TEST_F(CrashReporterHostTest, ServerPropertiesDisableAndRefresh) {
  StartServer();
  SetScript(R"({"properties": {"body": "{\"disableHvcr\": true}"}})");
  HostRun run = RunHost({"init", kApp});
  EXPECT_EQ(run.out, "init 0\n");
  EXPECT_NE(DebugText().find("[HVCR] Disabled on server settings.\n"), std::string::npos);
  EXPECT_TRUE(RequestsTo("run-info").empty());
  // The refresh thread applies what the server says later: first enabled,
  // then disabled (which pauses), then a document of the wrong shape (which
  // counts as none, so the reporter runs again).
  // Refreshes come every 2 s; the breadcrumbs are left at 3 s and 6 s.
  StopServer();
  StartServer();  // counts the requests anew
  SetScript(R"({"properties": {"bodies": ["{}", "{\"disableHvcr\": true}", "[1]"]}})");
  unlink((root_ + "/debug.log").c_str());
  run = RunHost({"init", "com.example.refresh", "sleep", "3000", "crumb", "paused", "sleep", "3000",
                 "crumb", "running"},
                {{"HVCR_REFRESH_MS", "2000"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "init 1\n");
  const std::string debug = DebugText();
  EXPECT_EQ(Count(debug, "[HVCR] LeaveBreadCrumb failed : HVCR is Paused\n"), 1u) << debug;
  EXPECT_NE(debug.find("HVCR is disabled"), std::string::npos);
  EXPECT_LT(debug.find("[HVCR] Pause\n"), debug.find("[HVCR] Resume \n"));
}

TEST_F(CrashReporterHostTest, Ue4CrashFoldersAreSentOnce) {
  StartServer();
  const std::string guid = "0123456789abcdef0123456789abcdef";
  const std::string dumps = root_ + "/ue4";
  mkdir(dumps.c_str(), 0700);
  // The game's own start in UE4 mode: its records are named after its
  // ExecutionGuid, no crash handler is installed.
  HostRun run = RunHost({"init5", kApp, "Game", dumps.c_str(), "1.2.3", guid.c_str(), "crumb",
                         "in the game", "extra", R"({"map":"e1m1"})", "crash"});
  EXPECT_EQ(run.status, 128 + SIGSEGV);
  EXPECT_EQ(run.out, "init 1\nextra 1\n");
  EXPECT_TRUE(FilesWith(kApp, "dmp").empty());
  const std::string record = ReadText(DataDir(kApp) + "/" + guid + ".execution.json");
  EXPECT_NE(record.find("\"appVersion\" : \"1.2.3\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"appBuildNumber\" : \"(undefined)\""), std::string::npos);

  // The engine's crash folder, then the one-time send of a separate process.
  const std::string folder = dumps + "/Crash-1";
  mkdir(folder.c_str(), 0700);
  const std::string context =
      "<FGenericCrashContext><ExecutionGuid>" + guid + "</ExecutionGuid></FGenericCrashContext>";
  std::ofstream(folder + "/CrashContext.runtime-xml") << context;
  // A real minidump stands for the engine's.
  EXPECT_EQ(RunHost({"init", "com.example.dumps", "crash"}).status, 128 + SIGSEGV);
  const std::vector<std::string> made = FilesWith("com.example.dumps", "dmp");
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(rename((DataDir("com.example.dumps") + "/" + made[0]).c_str(),
                   (folder + "/UE4Minidump.dmp").c_str()),
            0);
  ClearRequests();
  std::ofstream(folder + "/Game.log") << std::string(900000, 'x') << "last line";
  run = RunHost({"onetime", "Game", folder.c_str(), "the user's note"});
  EXPECT_EQ(run.out, "onetime 1\n");
  std::vector<Json::Value> crashes = RequestsTo("crash");
  ASSERT_EQ(crashes.size(), 1u) << DebugText();
  const Json::Value& doc = crashes[0]["document"];
  EXPECT_EQ(doc["app"]["appId"].asString(), kApp);  // from the game's start
  EXPECT_EQ(doc["crash"]["userNote"].asString(), "the user's note");
  EXPECT_EQ(doc["gameEngine"]["unreal"].asString(), context);
  EXPECT_EQ(doc["crash"]["log"].asString().size(), 800000u);
  EXPECT_EQ(doc["app"]["extra"]["map"].asString(), "e1m1");
  EXPECT_EQ(doc["session"]["hvcrExecutionId"].asString(), guid);
  EXPECT_FALSE(FileExists(DataDir(kApp) + "/" + guid + ".execution.json"));
  EXPECT_TRUE(FileExists(folder + "/UE4Minidump.dmp"));  // the engine's, not ours

  // A game file that names a path outside the data folder is not followed.
  std::ofstream(folder + "/CrashContext.runtime-xml")
      << "<ExecutionGuid>../../../escape</ExecutionGuid>";
  std::ofstream(root_ + "/escape.execution.json") << "{}";
  ClearRequests();
  run = RunHost({"onetime", "Game", folder.c_str(), "n"});
  EXPECT_EQ(run.out, "onetime 1\n");
  EXPECT_TRUE(RequestsTo("crash").empty());
  EXPECT_TRUE(FileExists(root_ + "/escape.execution.json"));
}

TEST_F(CrashReporterHostTest, FifosInACrashFolderHangNeitherTheSendNorTheStart) {
  StartServer();
  const std::string dumps = root_ + "/ue4";
  mkdir(dumps.c_str(), 0700);
  EXPECT_EQ(RunHost({"init5", kApp, "Game", dumps.c_str(), "1.0", "-"}).out, "init 1\n");
  // A crash folder newer than the last report, whose files are FIFOs that
  // nobody writes to.
  const std::string folder = dumps + "/Crash-1";
  mkdir(folder.c_str(), 0700);
  for (const char* name : {"CrashContext.runtime-xml", "Game.log", "UE4Minidump.dmp"})
    ASSERT_EQ(mkfifo((folder + "/" + name).c_str(), 0600), 0) << name;
  HostRun run = RunHost({"onetime", "Game", folder.c_str(), "n"});
  EXPECT_EQ(run.out, "onetime 1\n");
  run = RunHost({"init5", kApp, "Game", dumps.c_str(), "1.0", "-"});
  EXPECT_EQ(run.out, "init 1\n");
  EXPECT_TRUE(RequestsTo("crash").empty());
}

TEST_F(CrashReporterHostTest, Ue4StartUpScanReportsFoldersNewerThanTheLastReport) {
  StartServer();
  const std::string first = "11111111111111111111111111111111";
  const std::string second = "22222222222222222222222222222222";
  const std::string dumps = root_ + "/ue4";
  mkdir(dumps.c_str(), 0700);
  // The first start finds no date of a last report: it stores one, so the
  // crashes after it are reported.
  EXPECT_EQ(RunHost({"init5", kApp, "Game", dumps.c_str(), "1.0", first.c_str()}).out, "init 1\n");
  EXPECT_NE(ReadText(root_ + "/registry/user/registry.json").find("lastDumpDateLow"),
            std::string::npos);
  EXPECT_EQ(RunHost({"init", "com.example.dumps", "crash"}).status, 128 + SIGSEGV);
  const std::string folder = dumps + "/Crash-1";
  mkdir(folder.c_str(), 0700);
  std::ofstream(folder + "/CrashContext.runtime-xml")
      << "<ExecutionGuid>" << first << "</ExecutionGuid>";
  const std::vector<std::string> made = FilesWith("com.example.dumps", "dmp");
  ASSERT_EQ(made.size(), 1u);
  rename((DataDir("com.example.dumps") + "/" + made[0]).c_str(),
         (folder + "/UE4Minidump.dmp").c_str());
  ClearRequests();
  EXPECT_EQ(RunHost({"init5", kApp, "Game", dumps.c_str(), "1.0", second.c_str()}).out, "init 1\n");
  std::vector<Json::Value> crashes = RequestsTo("crash");
  ASSERT_EQ(crashes.size(), 1u) << DebugText();
  EXPECT_EQ(crashes[0]["document"]["session"]["hvcrExecutionId"].asString(), first);
  EXPECT_EQ(crashes[0]["document"]["crash"]["dataType"].asString(), "miniDump");
  // Reported once: the next start finds nothing newer.
  ClearRequests();
  EXPECT_EQ(RunHost({"init5", kApp, "Game", dumps.c_str(), "1.0", "-"}).out, "init 1\n");
  EXPECT_TRUE(RequestsTo("crash").empty());
}

}  // namespace
}  // namespace hvcr::testing

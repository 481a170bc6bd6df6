#include "capture/module/capture_module.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/common/capture_layout.h"
#include "capture/common/test_support/agent_side.h"
#include "capture/module/module_log.h"
#include "platform/base/process_info.h"
#include "platform/shm/shared_memory.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/test_support/wait.h"

namespace vesk::capture {
namespace {

using testing::AgentSide;
using testing::FakeRegistry;

std::string LogText() {
  return testing::ModuleLogText("test");
}

ModuleConfig PlainConfig() {
  ModuleConfig config{};
  config.label = "test";
  return config;
}

class CaptureModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseFreshTempDirOnce(); }
  void TearDown() override { CaptureDllMain(config_, kProcessDetach); }

  bool Attach() { return CaptureDllMain(config_, kProcessAttach); }

  ModuleConfig config_ = PlainConfig();
};

struct Entry {
  int index;
  bool own_pid;
  bool right_time;
  std::string text;
};

struct LookupCase {
  const char* name;
  std::vector<Entry> entries;
  uint32_t attach_code;     // 0: attaches
  std::string block_entry;  // the entry whose block is made
  uint32_t game_key;
  std::string log_text;  // a line the log must have
};

TEST_F(CaptureModuleTest, RegistryLookupTable) {
  const std::string long_text = "K1_HVS_LIVE/" + std::string(88, 'u') + "/x/4";  // 104 bytes
  ASSERT_EQ(long_text.size(), 104u);
  const LookupCase cases[] = {
      {"lower-case name, loader 4, no time check",
       {{0, true, false, "k1_hvs_dev_test/user/x/4"}},
       0,
       "k1_hvs_dev_test/user/x/4",
       6,
       "OK,"},
      {"loader 2 needs the creation time",
       {{0, true, false, "K1_HVS_LIVE/user/x/2"}},
       1152,
       "",
       0,
       "12001,1152,0,\n"},
      {"loader 2 with the creation time",
       {{5, true, true, "K2M_RU_RC/user/x/2"}},
       0,
       "K2M_RU_RC/user/x/2",
       12297,
       "OK,"},
      {"fewer than three slashes take the time check",
       {{1, true, true, "TS_HVS_TEST/user"}},
       0,
       "TS_HVS_TEST/user",
       14,
       "OK,"},
      {"loader 5 never matches",
       {{0, true, true, "K1_HVS_LIVE/user/x/5"}},
       1152,
       "",
       0,
       "12001,1152,0,\n"},
      {"text without a slash is logged",
       {{0, true, true, "K1_HVS_LIVE"}},
       1152,
       "",
       0,
       "]K1_HVS_LIVE\n"},
      {"the first of two entries wins",
       {{3, true, false, "K2_HVS_LIVE/a/b/4"}, {7, true, false, "TS_HVS_LIVE/a/b/4"}},
       0,
       "K2_HVS_LIVE/a/b/4",
       7,
       "OK,"},
      {"other processes only",
       {{0, false, true, "K1_HVS_LIVE/a/b/4"}},
       1152,
       "",
       0,
       "12001,1152,0,\n"},
      {"unknown key name",
       {{0, true, false, "NOPE_LIVE/a/b/4"}},
       1158,
       "",
       0,
       "12001,1158,0,NOPE_LIVE\n"},
      {"unterminated 104-byte text", {{31, true, false, long_text}}, 0, long_text, 1, "OK,"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = FakeRegistry::Create();
    ASSERT_TRUE(registry);
    for (const Entry& e : c.entries) {
      const uint32_t pid = e.own_pid ? static_cast<uint32_t>(getpid()) : 1;
      if (e.right_time)
        registry->WriteEntryFor(e.index, pid, e.text);
      else
        registry->WriteEntry(e.index, pid, 1, 1, e.text);
    }
    const size_t log_before = LogText().size();
    EXPECT_EQ(Attach(), c.attach_code == 0);
    EXPECT_EQ(LastAttachCode(), c.attach_code);
    EXPECT_NE(LogText().find(c.log_text, log_before), std::string::npos) << LogText();
    if (c.attach_code == 0) {
      auto agent = AgentSide::Open(c.block_entry);
      ASSERT_TRUE(agent);
      EXPECT_EQ(agent->header_version(), 40u);
      EXPECT_EQ(agent->game_key(), c.game_key);
      EXPECT_EQ(agent->status(), 12100u);
      EXPECT_EQ(agent->detail(), 0u);
      EXPECT_EQ(agent->audio_ready(), 1);
      EXPECT_EQ(agent->buffer_seq(), 0);
    }
    CaptureDllMain(config_, kProcessDetach);
    if (!c.block_entry.empty()) {
      EXPECT_FALSE(AgentSide::Open(c.block_entry));
    }
  }
}

TEST_F(CaptureModuleTest, NoAgentLeavesNoRegistryBehind) {
  EXPECT_FALSE(Attach());
  EXPECT_EQ(LastAttachCode(), 1077u);
  EXPECT_FALSE(platform::SharedMemory::Open("HVWQPIMM_DATA"));
  EXPECT_NE(LogText().find("12001,1077,0,\n"), std::string::npos);
}

TEST_F(CaptureModuleTest, BlockOfAnotherModuleRefusesTheLoad) {
  auto registry = FakeRegistry::Create();
  registry->WriteEntry(0, getpid(), 0, 0, "MRRW_HVS_LIVE/u/x/4");
  auto other = AgentSide::CreateAsScan("MRRW_HVS_LIVE/u/x/4", 31);
  ASSERT_TRUE(other);
  other->SetFrameCredit(3);
  // What an earlier module wrote: its status.
  auto raw = platform::SharedMemory::Open("MRRW_HVS_LIVE/u/x/4_CI");
  reinterpret_cast<uint32_t*>(raw->data())[11] = 12100;
  EXPECT_FALSE(Attach());
  EXPECT_EQ(LastAttachCode(), 1171u);
  EXPECT_NE(LogText().find("12001,1171,183,MRRW_HVS_LIVE/u/x/4_CI\n"), std::string::npos);
  EXPECT_EQ(other->status(), 12100u);  // left untouched
  EXPECT_EQ(other->frame_credit(), 3);
}

// A game that comes back while the agent still holds the block of its last
// run (written by a process that has ended) attaches with a block of its
// own; the agent's old block is left as it was.
TEST_F(CaptureModuleTest, ABlockLeftByAnEndedRunIsReplaced) {
  pid_t last_run = fork();
  if (last_run == 0) {
    pause();
    _exit(0);
  }
  uint64_t start = 0;
  ASSERT_TRUE(platform::GetProcessCreationTime(static_cast<uint32_t>(last_run), &start));
  kill(last_run, SIGKILL);
  waitpid(last_run, nullptr, 0);

  auto registry = FakeRegistry::Create();
  registry->WriteEntry(0, getpid(), 0, 0, "MRRW_HVS_LIVE/r/x/4");
  auto held = platform::SharedMemory::Create("MRRW_HVS_LIVE/r/x/4_CI", 1092, nullptr);
  ASSERT_TRUE(held);
  auto* words = reinterpret_cast<uint32_t*>(held->data());
  words[0] = 40;
  words[1] = 31;
  words[11] = 13001;  // the last run's module was delivering frames
  StoreWriter(*reinterpret_cast<CaptureInfo*>(held->data()), static_cast<uint32_t>(last_run),
              start);
  ASSERT_TRUE(Attach()) << LogText();
  auto now_named = AgentSide::Open("MRRW_HVS_LIVE/r/x/4");
  ASSERT_TRUE(now_named);
  EXPECT_EQ(now_named->status(), 12100u);
  EXPECT_EQ(words[11], 13001u);  // the old block, untouched
  auto fresh = platform::SharedMemory::Open("MRRW_HVS_LIVE/r/x/4_CI");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(reinterpret_cast<const CaptureInfo*>(fresh->data())->writer_pid,
            static_cast<uint32_t>(getpid()));  // this run writes it now
  fresh.reset();
  CaptureDllMain(config_, kProcessDetach);

  // A block whose writer still runs is another module's: refused as before.
  held.reset();
  now_named.reset();
  auto live = platform::SharedMemory::Create("MRRW_HVS_LIVE/r/x/4_CI", 1092, nullptr);
  auto* live_words = reinterpret_cast<uint32_t*>(live->data());
  uint64_t own_start = 0;
  ASSERT_TRUE(platform::GetProcessCreationTime(static_cast<uint32_t>(getppid()), &own_start));
  live_words[0] = 40;
  live_words[1] = 31;
  live_words[11] = 12100;
  StoreWriter(*reinterpret_cast<CaptureInfo*>(live->data()), static_cast<uint32_t>(getppid()),
              own_start);
  EXPECT_FALSE(Attach());
  EXPECT_EQ(LastAttachCode(), 1171u);
}

TEST_F(CaptureModuleTest, BlockMadeByTheAgentScanIsTakenOver) {
  auto registry = FakeRegistry::Create();
  registry->WriteEntryFor(2, getpid(), "K2_HVS_RC/u/x/1");
  auto scan = AgentSide::CreateAsScan("K2_HVS_RC/u/x/1", 9);
  ASSERT_TRUE(scan);
  scan->AskProbe();
  EXPECT_TRUE(Attach());
  EXPECT_EQ(scan->status(), 12100u);
  EXPECT_EQ(scan->audio_ready(), 1);
  EXPECT_EQ(scan->probe(), 1u);  // the agent's request is kept
  CaptureDllMain(config_, kProcessDetach);

  // A block the scan made for another key is not ours.
  auto scan2 = AgentSide::CreateAsScan("K2_HVS_TEST/u/x/1", 9);
  registry->WriteEntryFor(2, getpid(), "K2_HVS_TEST/u/x/1");
  EXPECT_FALSE(Attach());
  EXPECT_EQ(LastAttachCode(), 1171u);
  EXPECT_EQ(scan2->status(), 0u);
}

InlineHookResult FailNoLibrary() {
  return {12003, 69, 126};
}

TEST_F(CaptureModuleTest, InlineHookFailureReachesTheBlock) {
  config_.install_graphics_inline = &FailNoLibrary;
  auto registry = FakeRegistry::Create();
  registry->WriteEntryFor(0, getpid(), "K1_HVS_LIVE/u/x/2");
  auto scan = AgentSide::CreateAsScan("K1_HVS_LIVE/u/x/2", 1);
  EXPECT_FALSE(Attach());
  EXPECT_EQ(LastAttachCode(), 69u);
  EXPECT_EQ(scan->status(), 12003u);
  EXPECT_EQ(scan->detail(), 126u);
  EXPECT_NE(LogText().find("12003,69,126,test\n"), std::string::npos);
}

// An inline back end whose library the game loads later: the attach goes
// through, a module thread waits within the installers' bounds and hooks
// once the library is there, or writes the failure into the block.
std::atomic<int> g_inline_calls{0};
std::atomic<bool> g_library_appears{false};
InlineHookResult NoLibraryAtFirst() {
  const bool there = ++g_inline_calls >= 2 && g_library_appears;
  return there ? InlineHookResult{} : InlineHookResult{12003, 69, 126};
}
constexpr const char* kMissingLibrary[] = {"libvesk_no_such_graphics.so"};
constexpr const char* kLoadedLibrary[] = {"libvesk_no_such_graphics.so", "libc.so.6"};

TEST_F(CaptureModuleTest, LateGraphicsLibraryIsWaitedFor) {
  SetRetryWaitDivisorForTest(1000);  // 31 looks 2 ms apart
  struct Case {
    std::span<const char* const> libraries;
    bool appears;
    uint32_t status;
    uint32_t detail;
    const char* line;
  } cases[] = {
      {kLoadedLibrary, true, 12100, 0, "]find lib\n"},
      {kMissingLibrary, false, 12003, 126, "]12003,69,126,test\n"},
  };
  auto registry = FakeRegistry::Create();
  registry->WriteEntryFor(0, getpid(), "K1_HVS_LIVE/u/x/4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    g_inline_calls = 0;
    g_library_appears = c.appears;
    config_.install_graphics_inline = &NoLibraryAtFirst;
    config_.late_graphics_libraries = c.libraries;
    const size_t log_before = LogText().size();
    ASSERT_TRUE(Attach());
    auto agent = AgentSide::Open("K1_HVS_LIVE/u/x/4");
    ASSERT_TRUE(agent);
    test::WaitUntil([&] { return LogText().find(c.line, log_before) != std::string::npos; });
    EXPECT_NE(LogText().find(c.line, log_before), std::string::npos) << LogText();
    usleep(20000);  // any further step of the thread comes within this
    EXPECT_EQ(agent->status(), c.status);
    EXPECT_EQ(agent->detail(), c.detail);
    EXPECT_EQ(g_inline_calls, 2);
    CaptureDllMain(config_, kProcessDetach);
  }
  SetRetryWaitDivisorForTest(1);
}

// Threads that sleep far longer than the teardown may take.
std::atomic<int> g_thread_passes{0};
void WaitingThread() {
  while (SleepUnlessStopping(60000))
    g_thread_passes++;
}

TEST_F(CaptureModuleTest, TeardownStopsModuleThreadsAtOnce) {
  config_.start_graphics_thread = &WaitingThread;
  config_.audio_thread = &WaitingThread;
  auto registry = FakeRegistry::Create();
  registry->WriteEntry(0, getpid(), 0, 0, "QL_HVS_LIVE/u/x/3");
  ASSERT_TRUE(Attach());
  const auto start = std::chrono::steady_clock::now();
  CaptureDllMain(config_, kProcessDetach);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(g_thread_passes.load(), 0);
  EXPECT_FALSE(AgentSide::Open("QL_HVS_LIVE/u/x/3"));
  EXPECT_NE(LogText().find("detached"), std::string::npos);
}

// The Direct3D installers' wait for the game's graphics library: 31 looks,
// then "Fail GMH" with the error and no hook; a loaded library is found.
std::atomic<bool> g_missing_found{true}, g_present_found{false}, g_waits_done{false};
void WaitForLibraries() {
  g_missing_found = WaitForGraphicsLibrary("libvesk_no_such_graphics.so") != nullptr;
  g_present_found = WaitForGraphicsLibrary("libc.so.6") != nullptr;
  g_waits_done = true;
}

TEST_F(CaptureModuleTest, MissingGraphicsLibraryIsLoggedAfterTheLastLook) {
  SetRetryWaitDivisorForTest(1000);  // 31 looks 2 ms apart
  config_.start_graphics_thread = &WaitForLibraries;
  auto registry = FakeRegistry::Create();
  registry->WriteEntry(0, getpid(), 0, 0, "TS_HVS_LIVE/u/x/3");
  const size_t log_before = LogText().size();
  ASSERT_TRUE(Attach());
  test::WaitUntil([] { return g_waits_done.load(); });
  SetRetryWaitDivisorForTest(1);
  ASSERT_TRUE(g_waits_done);
  EXPECT_FALSE(g_missing_found);
  EXPECT_TRUE(g_present_found);
  const std::string log = LogText().substr(log_before);
  EXPECT_NE(log.find("]Fail GMH,gle:126\n"), std::string::npos) << log;
  EXPECT_LT(log.find("]Fail GMH,"), log.find("]find lib\n")) << log;
}

// Each game start writes a module log; only the newest few stay, and a log of
// a game that still runs stays however old it is.
TEST(ModuleLogTest, OnlyTheNewestLogsOfALabelStay) {
  test::ScratchDir scratch("vesk-module-logs");
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path() + "/";
  const std::string own = "vlogt_" + std::to_string(getpid()) + ".log";
  std::vector<std::string> names = {own};
  // Process ids no process has (above the kernel's largest).
  for (int i = 0; i < 7; ++i)
    names.push_back("vlogt_" + std::to_string(4194400 + i) + ".log");
  for (size_t i = 0; i < names.size(); ++i) {
    std::ofstream(dir + names[i]) << "x";
    // Ages: the first name oldest, then one second younger each.
    struct timespec times[2] = {{static_cast<time_t>(1000000 + i), 0},
                                {static_cast<time_t>(1000000 + i), 0}};
    utimensat(AT_FDCWD, (dir + names[i]).c_str(), times, 0);
  }
  for (const char* other : {"vlogk1_4194400.log", "vlogt_x.log", "notes.txt"})
    std::ofstream(dir + other) << "x";
  PruneModuleLogs(dir, "t", 3);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {
      own, names[5], names[6], names[7], "notes.txt", "vlogk1_4194400.log", "vlogt_x.log"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST(BuildStampTest, MonthDayHourMinute) {
  EXPECT_EQ(BuildStamp("Sep 28 2046", "20:46:13"), "Sep282046");
  EXPECT_EQ(BuildStamp("Jan  3 2027", "07:05:00"), "Jan030705");
}

}  // namespace
}  // namespace vesk::capture

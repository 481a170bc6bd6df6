#include "agent/gamelink/game_scan.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/gamelink_test_support.h"
#include "agent/gamelink/message_map.h"
#include "agent/media/main_log_capture.h"
#include "capture/common/capture_layout.h"
#include "common/src/config_values.h"
#include "platform/base/process_info.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/tick.h"
#include "platform/desktop/fake_window_system.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_memory.h"
#include "platform/test_support/wait.h"

namespace vesk::gamelink {
namespace {

using capture::GameRegistrySlot;

class GameScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutableSettingsForStartup().support_multi_room = true;
    bool existed = false;
    registry_ = platform::SharedMemory::Create(capture::kGameRegistryName,
                                               capture::kGameRegistrySize, &existed);
    ASSERT_TRUE(registry_);
    std::memset(registry_->data(), 0, capture::kGameRegistrySize);
    mutex_ = platform::NamedMutex::Create(capture::kGameRegistryMutexName, &existed);
    ASSERT_TRUE(mutex_);
    pid_ = platform::CurrentProcessId();
    platform::GetProcessCreationTime(pid_, &start_);
    windows_.Add(77, {.pid = pid_, .window = {0, 0, 640, 480}, .client = {0, 0, 640, 480}});
  }

  // Writes entry `index` as a game client does; loader 1-2 entries carry the
  // process's start, others `stamp` in words 4 and 12.
  void Register(uint32_t index, const std::string& text, uint32_t pid = 0, uint32_t stamp = 0) {
    auto* slot = reinterpret_cast<GameRegistrySlot*>(registry_->data() + index * 128);
    std::memset(slot, 0, sizeof(*slot));
    std::memcpy(slot->entry_text, text.data(), std::min<size_t>(text.size(), 104));
    const int32_t version = LoaderVersionOf(text);
    if (version <= 2) {
      slot->time_low = static_cast<uint32_t>(start_);
      slot->time_high = static_cast<uint32_t>(start_ >> 32);
    } else {
      slot->time_low = stamp;
      slot->stamp = stamp;
    }
    slot->process_id = pid ? pid : pid_;
  }
  uint32_t PidOf(uint32_t index) {
    return reinterpret_cast<GameRegistrySlot*>(registry_->data() + index * 128)->process_id;
  }
  bool Scan(uint32_t now = 100000) {
    GameScan scan;
    SetUpScan(scan, now);
    return scan.Run();
  }
  // Points `scan` at the fixture's registry, rooms and fakes, at `now`.
  void SetUpScan(GameScan& scan, uint32_t now) {
    scan.registry = registry_->data();
    scan.mutex = mutex_.get();
    scan.conductors = &conductors_;
    scan.accounts = &accounts_;
    scan.display_list = &display_;
    scan.next_conductor_id = &next_id_;
    scan.new_account_count = &new_accounts_;
    scan.retry_counts = retries_;
    scan.client = &client_;
    scan.windows = &windows_;
    scan.launcher_key = launcher_;
    scan.launcher_once = &launcher_once_;
    scan.show_notice = [this](const std::u16string& text, bool time) {
      notices_.push_back(text + (time ? u"|time" : u""));
    };
    scan.now = now;
  }
  // What the capture module and the game client of a loader 3-4 game make.
  struct GameObjects {
    std::unique_ptr<platform::SharedMemory> block, map;
  };
  GameObjects MakeGameObjects(const std::string& text, uint32_t heartbeat, uint32_t key = 1) {
    GameObjects objects;
    bool existed = false;
    objects.block =
        platform::SharedMemory::Create(text + "_CI", capture::kCaptureInfoSize, &existed);
    auto* info = reinterpret_cast<capture::CaptureInfo*>(objects.block->data());
    info->header_version = 40;
    info->game_key = key;
    info->status = 12100;
    objects.map = platform::SharedMemory::Create(text + "_MSG",
                                                 MessageMapSize(LoaderVersionOf(text)), &existed);
    if (LoaderVersionOf(text) >= 3)
      std::memcpy(objects.map->data() + kHeartbeatOffset, &heartbeat, 4);
    return objects;
  }

  test::MainLogCapture log_;
  std::unique_ptr<platform::SharedMemory> registry_;
  std::unique_ptr<platform::NamedMutex> mutex_;
  uint32_t pid_ = 0;
  uint64_t start_ = 0;
  platform::desktop::FakeWindowSystem windows_;
  test::RecordingGameLinkClient client_;
  std::vector<std::shared_ptr<Conductor>> conductors_;
  AccountMap accounts_;
  AccountDisplayList display_;
  int32_t next_id_ = 0;
  int32_t new_accounts_ = 0;
  uint16_t retries_[32] = {};
  std::string launcher_;
  bool launcher_once_ = true;
  std::vector<std::u16string> notices_;
};

TEST_F(GameScanTest, EntryTexts) {
  struct Case {
    const char* text;
    int32_t key;
    const char* user;
    int32_t version;
  } cases[] = {
      {"K1_HVS_LIVE/abc/x/2", 1, "abc", 2},
      {"k1_hvs_live/abc/x", 1, "abc", 1},
      {"TS_HVS_LIVE/abc-K2_LIVE:12345/x/2", 13, "12345", 2},
      {"K2_HVS_LIVE/my game_client_key_sample/x/1", 7, "3F1C9A52-7D44-4B0E-9E21-5A6C0D8B71F3", 1},
      {"K2M_HVJ_RC_TEST/../x/2", 8196, "..", 2},  // names never become paths
  };
  for (const Case& c : cases) {
    conductors_.clear();
    std::memset(registry_->data(), 0, capture::kGameRegistrySize);
    Register(0, c.text);
    Scan();
    ASSERT_EQ(conductors_.size(), 1u) << c.text << "\n" << log_.Text();
    const Conductor& g = *conductors_[0];
    EXPECT_EQ(g.room().game_key_, c.key) << c.text;
    EXPECT_EQ(g.room().game_client_id_, c.user) << c.text;
    EXPECT_EQ(g.room().loader_version_, c.version) << c.text;
    EXPECT_EQ(g.room().room_state_, GRS_MAKE_ROOMGROUP);
    ASSERT_TRUE(g.message_map_);
    EXPECT_EQ(g.message_map_->size(), MessageMapSize(c.version));
    EXPECT_EQ(g.msg_mutex_vg_ != nullptr, c.version == 1);
    ASSERT_NE(g.capture_info(), nullptr);
    EXPECT_EQ(g.capture_info()->header_version, 40u);
    EXPECT_EQ(g.capture_info()->game_key, static_cast<uint32_t>(c.key));
    EXPECT_GT(g.room().game_start_time_, 1600000000);
  }
  EXPECT_EQ(next_id_, 5);
  // The game still runs: nothing new.
  EXPECT_FALSE(Scan());
  EXPECT_EQ(conductors_.size(), 1u);
}

// Every service identifier is a whole GUID text: 8-4-4-4-12 upper-case hex.
TEST(PlayAppIdTest, EveryIdentifierIsAGuid) {
  int found = 0;
  for (int32_t key = 1; key <= 12300; ++key) {
    const std::string id = GetPlayAppId(key);
    if (id.empty())
      continue;
    ++found;
    ASSERT_EQ(id.size(), 36u) << key << " " << id;
    for (size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_TRUE(dash ? id[i] == '-'
                       : std::isxdigit(static_cast<unsigned char>(id[i])) &&
                             !std::islower(static_cast<unsigned char>(id[i])))
          << key << " " << id;
    }
  }
  EXPECT_EQ(found, 78 - 6 + 24);  // keys 1-78 but six development ones, and the 24 above 4096
}

TEST_F(GameScanTest, RefusedEntriesAreFreed) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"K1_HVS_LIVE", "Wrong mutex_name1(K1_HVS_LIVE)"},
      {"K1_HVS_LIVE/", "Wrong mutex_name2(K1_HVS_LIVE/)"},
      {"K1_HVS_LIVE/abc", "No user key str(K1_HVS_LIVE/abc)"},
      {"NOPE_LIVE/abc/x/2", "Unknown game id str(NOPE_LIVE/abc/x/2)"},
      {"K1_HVS_DEV/abc/x/2", "Unknown game appid(K1_HVS_DEV/abc/x/2)"},
      {"K1_HVS_LIVE/a\\b/x/2", "UpdateGames:Wrong mutex_name(K1_HVS_LIVE/a\\x5Cb/x/2)"},
      {"K1_HVS_LIVE/a\n/x/2", "UpdateGames:Wrong mutex_name(K1_HVS_LIVE/a\\x0A/x/2)"},
      {"K1_HVS_LIVE/abc/x/5", "UpdateGames:Unknown loader version:5(K1_HVS_LIVE/abc/x/5)"},
      {"K1_HVS_LIVE/abc/x/3", "UpdateGames:Unknown game appid"},
  };
  uint32_t index = 0;
  for (const Case& c : cases) {
    Register(index, c.text);
    if (std::string(c.text) == "K1_HVS_LIVE/abc/x/3")
      Register(index, "K1_HVS_DEV/abc/x/3", 0, 99000);
    Scan();
    EXPECT_EQ(PidOf(index), 0u) << c.text;
    EXPECT_EQ(log_.Count(c.line), 1) << c.text << "\n" << log_.Text();
    ++index;
  }
  EXPECT_TRUE(conductors_.empty());
  EXPECT_EQ(notices_.size(), 5u);  // the location-tagged refusals of loader 1-2
}

TEST_F(GameScanTest, ProcessChecks) {
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  waitpid(child, nullptr, 0);
  Register(0, "K1_HVS_LIVE/abc/x/2", static_cast<uint32_t>(child));  // gone
  Register(1, "K1_HVS_LIVE/abc/x/2");
  reinterpret_cast<GameRegistrySlot*>(registry_->data() + 128)->time_low ^= 1;  // another start
  Register(2, "K1_HVS_LIVE/abc/x/3", static_cast<uint32_t>(child), 99000);      // gone, tick rules
  Scan();
  EXPECT_EQ(PidOf(0), 0u);
  EXPECT_EQ(PidOf(1), 0u);
  EXPECT_EQ(PidOf(2), 0u);
  EXPECT_EQ(log_.Count("UpdateGames:process finished(" + std::to_string(child) + ")"), 1);
  EXPECT_EQ(log_.Count("UpdateGames:OpenProcess:process not found(" + std::to_string(child) + ")"),
            1);
  EXPECT_EQ(log_.Count("UpdateGames:Different Creation Time(" + std::to_string(pid_)), 1);
}

// A query that fails for another reason than a missing process (here: no
// file descriptor left) says nothing about the game: its entry and its room
// stay.
TEST_F(GameScanTest, FailedProcessQueryKeepsTheGame) {
  Register(0, "K1_HVS_LIVE/abc/x/2");
  Scan();
  ASSERT_EQ(conductors_.size(), 1u) << log_.Text();
  conductors_[0]->room().room_state_ = GRS_IN_ROOM;

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = platform::ScopedFd(dup(0)).get();  // closed again at once
  ASSERT_GE(lowest_free, 0);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);  // no descriptor can be opened
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  Scan();
  Scan();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(PidOf(0), pid_);
  ASSERT_EQ(conductors_.size(), 1u);
  EXPECT_EQ(conductors_[0]->room().room_state_, GRS_IN_ROOM);
  EXPECT_EQ(log_.Count("process not found"), 0) << log_.Text();
  EXPECT_EQ(log_.Count("the process could not be queried(" + std::to_string(pid_) + ")"), 2);
  Scan();
  EXPECT_EQ(PidOf(0), pid_);
  EXPECT_EQ(conductors_.size(), 1u);
}

TEST_F(GameScanTest, LaterLoaderWaitsForTheCaptureModuleWithoutMakingItsBlock) {
  const std::string text = "K1_HVS_LIVE/u/x/3";
  Register(0, text, 0, 1000);
  Scan(1000 + 30000);
  EXPECT_TRUE(conductors_.empty());
  EXPECT_EQ(PidOf(0), pid_);
  EXPECT_EQ(log_.Count("UpdateGames:cimf->InitMutex not found yet,-1"), 1);
  EXPECT_FALSE(platform::SharedMemory::Open(text + "_CI"));  // the module can still make it

  GameObjects game = MakeGameObjects(text, 1000 + 30500);
  Scan(1000 + 31000);
  ASSERT_EQ(conductors_.size(), 1u) << log_.Text();
  EXPECT_EQ(MapWindowHandle(MapViewOf(*conductors_[0])), 77u);  // looked up and written
  EXPECT_EQ(log_.Count("UpdateGames: main_wnd_hnd get success"), 1);
  conductors_[0]->room().room_state_ = GRS_IN_ROOM;

  // The heartbeat stops: the fourth stale scan frees the entry, and the room leaves.
  for (uint32_t t = 40000; t < 40000 + 4 * 2000; t += 2000)
    Scan(1000 + t);
  EXPECT_EQ(log_.Count("UpdateGames: loop stop"), 1);
  EXPECT_EQ(PidOf(0), 0u);
  EXPECT_EQ(conductors_[0]->room().room_state_, GRS_LEAVE_ROOMGROUP);
  EXPECT_EQ(conductors_[0]->room().leave_reason_, LRR_PROCESS_NOT_EXIST);
}

TEST_F(GameScanTest, HeartbeatNearTheTickWrapIsFresh) {
  const std::string text = "K1_HVS_LIVE/wrap/x/4";
  Register(0, text, 0, 0xFFFFF000u);
  GameObjects game = MakeGameObjects(text, 0xFFFFFF00u);
  SetMapWindowHandle({game.map->data(), game.map->size(), 4, nullptr, nullptr}, 77);
  Scan(0x100);  // 0x200 ms after the heartbeat, across the wrap
  ASSERT_EQ(conductors_.size(), 1u) << log_.Text();
  Scan(0x200);
  EXPECT_EQ(log_.Count("check msg loop"), 0);
}

// A loader 3-4 stamp that the game wrote just after the scan's time (or while
// the scan waited for the registry) is fresh: the entry waits for the
// capture module, and the agent makes no block of its own.
TEST_F(GameScanTest, StampsAheadOfTheScanAreFresh) {
  const std::string text = "K1_HVS_LIVE/ahead/x/3";
  Register(0, text, 0, 100000 + 5);
  Scan(100000);
  EXPECT_EQ(PidOf(0), pid_);
  EXPECT_EQ(log_.Count("UpdateGames:cimf->InitMutex not found yet,-1"), 1) << log_.Text();
  EXPECT_FALSE(platform::SharedMemory::Open(text + "_CI"));

  // A game writes its entry while the scan waits for the registry mutex.
  std::memset(registry_->data(), 0, capture::kGameRegistrySize);
  const std::string later = "K1_HVS_LIVE/during/x/3";
  std::atomic<bool> holding{false};
  std::thread game([&] {
    auto mutex = platform::NamedMutex::Open(capture::kGameRegistryMutexName);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->Wait(1000), platform::WaitResult::kAcquired);
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Register(1, later, 0, platform::GetTickCount());
    mutex->Release();
  });
  while (!holding)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // What a scan that read the time first would see.
  GameScan scan;
  SetUpScan(scan, platform::GetTickCount());
  scan.clock = [] { return platform::GetTickCount(); };
  scan.Run();
  game.join();
  EXPECT_EQ(PidOf(1), pid_);
  EXPECT_FALSE(platform::SharedMemory::Open(later + "_CI"));
  EXPECT_EQ(log_.Count("UpdateGames:cimf->InitMutex unexpected exist"), 0);
}

// The capture module makes its block and writes it a moment later: a scan
// that comes in between waits for it instead of taking it for a module of
// another version and letting the game go.
TEST_F(GameScanTest, ABlockNotWrittenYetIsWaitedFor) {
  for (const std::string text : {"K1_HVS_LIVE/unwritten/x/3", "K1_HVS_LIVE/unwritten/x/2"}) {
    SCOPED_TRACE(text);
    conductors_.clear();
    Register(0, text, 0, 1000);
    GameObjects game = MakeGameObjects(text, 1500);
    auto* info = reinterpret_cast<capture::CaptureInfo*>(game.block->data());
    std::memset(info, 0, capture::kCaptureInfoSize);  // made, not written yet
    Scan(2000);
    EXPECT_TRUE(conductors_.empty());
    EXPECT_EQ(PidOf(0), pid_);
    EXPECT_EQ(log_.Count("UpdateGames:Unknown dll version"), 0) << log_.Text();
    info->header_version = 40;
    info->game_key = 1;
    info->status = 12100;
    Scan(2500);
    EXPECT_EQ(conductors_.size(), 1u) << log_.Text();
  }
}

// A game that cut its message map short has no message loop the agent can
// see: its entry goes like one whose heartbeat stopped.
TEST_F(GameScanTest, AGameWhoseMapIsCutShortIsLetGo) {
  const std::string text = "K1_HVS_LIVE/cut/x/3";
  Register(0, text, 0, 1000);
  GameObjects game = MakeGameObjects(text, 1500);
  Scan(2000);
  ASSERT_EQ(conductors_.size(), 1u) << log_.Text();
  conductors_[0]->room().room_state_ = GRS_PEER_CONNECTED;
  const std::string path = platform::SharedMemoryFolder() + platform::ObjectNameFor(text + "_MSG");
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  for (uint32_t t = 4000; t <= 10000; t += 2000)
    Scan(t);
  EXPECT_EQ(log_.Count("UpdateGames: loop stop"), 1) << log_.Text();
  EXPECT_EQ(PidOf(0), 0u);
  EXPECT_EQ(conductors_[0]->room().room_state_, GRS_LEAVE_ROOMGROUP);
  EXPECT_EQ(conductors_[0]->room().leave_reason_, LRR_PROCESS_NOT_EXIST);
}

// A block that names the right game but is shorter than the block's layout
// is never taken for the game's block.
TEST_F(GameScanTest, ABlockShorterThanItsLayoutIsNotTheGames) {
  const std::string text = "K1_HVS_LIVE/short/x/3";
  Register(0, text, 0, 1000);
  GameObjects game = MakeGameObjects(text, 1900);
  game.block.reset();
  auto tiny = platform::SharedMemory::Create(text + "_CI", 8, nullptr);
  ASSERT_TRUE(tiny);
  const uint32_t header[2] = {40, 1};  // the right version and key
  std::memcpy(tiny->data(), header, sizeof(header));
  Scan(2000);
  EXPECT_TRUE(conductors_.empty()) << log_.Text();
  EXPECT_EQ(PidOf(0), pid_);
  EXPECT_EQ(log_.Count("UpdateGames:cimf->InitMutex not found yet,-2"), 1) << log_.Text();
}

// A game that comes back while the agent still holds the block of its last
// run (a room of that run keeps it) gets a block of its own: the scan never
// pairs the new run with the old block, and leaves the old one to its holder.
TEST_F(GameScanTest, ARestartedGameIsNeverPairedWithTheBlockOfItsLastRun) {
  // The last run: a process that has ended, recorded as its block's writer.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  uint64_t child_start = 0;
  ASSERT_TRUE(platform::GetProcessCreationTime(static_cast<uint32_t>(child), &child_start));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (const std::string text : {"K1_HVS_LIVE/again/x/3", "K1_HVS_LIVE/again/x/2"}) {
    SCOPED_TRACE(text);
    conductors_.clear();
    std::memset(registry_->data(), 0, capture::kGameRegistrySize);
    const bool module_makes_block = LoaderVersionOf(text) >= 3;
    GameObjects last = MakeGameObjects(text, 1900);  // held on as a room of the last run would
    auto* old_info = reinterpret_cast<capture::CaptureInfo*>(last.block->data());
    old_info->status = 13001;
    capture::StoreWriter(*old_info, static_cast<uint32_t>(child), child_start);

    Register(0, text, 0, 1000);
    Scan(2000);
    if (module_makes_block) {
      EXPECT_TRUE(conductors_.empty());
      EXPECT_EQ(log_.Count("UpdateGames:cimf->InitMutex not found yet,-1"), 1) << log_.Text();
      // The new run's module makes its block now.
      auto fresh = platform::SharedMemory::Create(text + "_CI", capture::kCaptureInfoSize, nullptr);
      auto* info = reinterpret_cast<capture::CaptureInfo*>(fresh->data());
      info->header_version = 40;
      info->game_key = 1;
      info->status = 12100;
      capture::StoreWriter(*info, pid_, start_);
      Scan(2500);
    }
    ASSERT_EQ(conductors_.size(), 1u) << log_.Text();
    capture::CaptureInfo* now_held = conductors_[0]->capture_info();
    ASSERT_NE(now_held, nullptr);
    EXPECT_NE(now_held->writer_pid, static_cast<uint32_t>(child));
    EXPECT_EQ(now_held->header_version, 40u);
    EXPECT_EQ(old_info->status, 13001u);  // the last run's block is left as it was
  }
}

TEST_F(GameScanTest, TwoEntriesOfOneProcessLeaveOne) {
  Register(0, "K1_HVS_LIVE/a/x/3", 0, 500);
  Register(1, "K1_HVS_LIVE/b/x/3", 0, 400);
  Scan(1000);
  EXPECT_EQ((PidOf(0) != 0) + (PidOf(1) != 0), 1);
}

TEST_F(GameScanTest, ExistingObjectsSmallerThanTheirLayoutAreRefused) {
  bool existed = false;
  auto small = platform::SharedMemory::Create("K1_HVS_LIVE/s/x/2_MSG", 4096, &existed);
  Register(0, "K1_HVS_LIVE/s/x/2");
  Scan();
  EXPECT_TRUE(conductors_.empty());
  EXPECT_EQ(PidOf(0), 0u);
  // Refused by the platform layer or by the size check, never mapped short.
  EXPECT_EQ(log_.Count("ERRORCODE_MAPVIEWOFFILE_ERROR_3") +
                log_.Count("ERRORCODE_CREATEFILEMAPPING_ERROR_3"),
            1);
  auto small_block = platform::SharedMemory::Create("K1_HVS_LIVE/t/x/2_CI", 100, &existed);
  Register(1, "K1_HVS_LIVE/t/x/2");
  Scan();
  EXPECT_EQ(log_.Count("ERRORCODE_MAPVIEWOFFILE_ERROR_2") +
                log_.Count("ERRORCODE_CREATEFILEMAPPING_ERROR_2"),
            1);
  EXPECT_EQ(PidOf(1), 0u);
  EXPECT_TRUE(conductors_.empty());
}

TEST_F(GameScanTest, OldCaptureBlocksAndKeyMismatch) {
  bool existed = false;
  auto block =
      platform::SharedMemory::Create("K2_HVS_LIVE/o/x/2_CI", capture::kCaptureInfoSize, &existed);
  auto* info = reinterpret_cast<capture::CaptureInfo*>(block->data());
  // A block of an older module, with the key in its own numbering.
  info->header_version = 20;
  info->game_key = 6;
  Register(0, "K2_HVS_LIVE/o/x/2");
  Scan();
  EXPECT_EQ(conductors_.size(), 1u) << log_.Text();
  conductors_.clear();

  info->game_key = 1;  // another game's key
  Register(0, "K2_HVS_LIVE/o/x/2");
  Scan();
  EXPECT_EQ(log_.Count("Agent status mismatched. Restart your system and try again."), 1);
  info->header_version = 41;
  Register(0, "K2_HVS_LIVE/o/x/2");
  Scan();
  EXPECT_EQ(log_.Count("UpdateGames:Unknown dll version(K2_HVS_LIVE/o/x/2)"), 1);
  EXPECT_EQ(notices_.back().substr(notices_.back().size() - 5), u"|time");
  EXPECT_TRUE(conductors_.empty());
}

TEST_F(GameScanTest, HeldRegistryMutexSkipsTheScan) {
  Register(0, "K1_HVS_LIVE/abc/x/2");
  // Another process's hold, for as long as the scan takes.
  std::atomic<bool> held{false}, scanned{false};
  std::thread holder([&] {
    auto mutex = platform::NamedMutex::Create(capture::kGameRegistryMutexName, nullptr);
    mutex->Wait(test::kHangBoundMs);
    held = true;
    test::WaitUntil([&] { return scanned.load(); });
    mutex->Release();
  });
  EXPECT_TRUE(test::WaitUntil([&] { return held.load(); }));
  EXPECT_FALSE(Scan());
  scanned = true;
  holder.join();
  EXPECT_TRUE(conductors_.empty());
  EXPECT_EQ(log_.Count("UpdateGames:WaitForSingleObject:WAIT_TIMEOUT"), 1);
}

TEST_F(GameScanTest, RoomPassByState) {
  struct Case {
    GameRoomState state;
    bool kept;
    GameRoomState after;
  } cases[] = {{GRS_INIT, false, GRS_INIT},
               {GRS_MAKE_ROOM, false, GRS_INIT},
               {GRS_IN_ROOM, true, GRS_LEAVE_ROOMGROUP},
               {GRS_PEER_CONNECTED, true, GRS_LEAVE_ROOMGROUP},
               {GRS_PEER_CONNECTING, true, GRS_PEER_CONNECTING},
               {GRS_LEAVING_ROOM, true, GRS_LEAVING_ROOM}};
  for (const Case& c : cases) {
    conductors_.clear();
    auto gone = Conductor::Create(nullptr, nullptr, nullptr);
    gone->room().game_pid_ = 1;
    gone->room().room_state_ = c.state;
    conductors_.push_back(gone);
    gone.reset();
    Scan();
    ASSERT_EQ(conductors_.size(), c.kept ? 1u : 0u) << c.state;
    if (c.kept) {
      EXPECT_EQ(conductors_[0]->room().room_state_, c.after) << c.state;
    }
  }
}

TEST_F(GameScanTest, LauncherAccount) {
  launcher_ = "launcher-key";
  EXPECT_TRUE(Scan());
  ASSERT_TRUE(accounts_.count("launcher-key"));
  EXPECT_TRUE(accounts_["launcher-key"].is_launcher);
  EXPECT_EQ(new_accounts_, 1);
  accounts_["launcher-key"].enabled = true;
  launcher_.clear();
  Scan();
  EXPECT_FALSE(accounts_["launcher-key"].is_launcher);
  EXPECT_EQ(client_.Count("SendAgentInfo"), 1);  // proxy status 0 for the enabled account
  launcher_ = "launcher-key";
  Scan();
  EXPECT_EQ(client_.sent.back().n, 100);  // proxy status 1
}

}  // namespace
}  // namespace vesk::gamelink

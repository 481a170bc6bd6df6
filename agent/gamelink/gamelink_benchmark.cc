// The game link's two hot paths, each beside a plain baseline of the same
// work: one viewer input message (a touch as the data channel delivers it)
// until its records are in the game's ring, and one game scan over a full
// registry of known games.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/conductor/conductor.h"
#include "agent/conductor/conductor_messages.h"
#include "agent/gamelink/game_input.h"
#include "agent/gamelink/game_scan.h"
#include "agent/gamelink/gamelink_test_support.h"
#include "agent/gamelink/message_map.h"
#include "capture/common/capture_layout.h"
#include "common/src/config_values.h"
#include "common/src/logger.h"
#include "platform/base/process_info.h"
#include "platform/desktop/fake_window_system.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_memory.h"

namespace vesk::gamelink {
namespace {

constexpr char kTouch[] =
    R"({"command":"actionEvent","actionMode":"2","screenWidth":"1280","screenHeight":"720","actionPointX":"640","actionPointY":"360"})";

struct InputFixture {
  InputFixture() : input(&windows) {
    windows.monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}};
    windows.Add(7, {.pid = 42, .window = {92, 70, 1380, 828}, .client = {100, 100, 1380, 820}});
    conductor = Conductor::Create(nullptr, nullptr, &input);
    conductor->room().game_pid_ = 42;
    conductor->room().game_key_ = ECK_K2_HVS_LIVE;
    conductor->room().loader_version_ = 2;
    bool existed = false;
    conductor->message_map_ =
        platform::SharedMemory::Create("bench_input_MSG", MessageMapSize(2), &existed);
    // A button is held, so every move writes a record.
    input.HandleActionEvent(
        conductor.get(), Parse(R"({"actionMode":"1","screenWidth":"1280","screenHeight":"720"})"));
  }
  static Json::Value Parse(const char* text) {
    Json::Value v;
    platform::ParseJson(text, &v, nullptr);
    return v;
  }
  // The game reads what was written.
  void Drain() {
    uint8_t* m = conductor->message_map_->data();
    std::memcpy(m + 4, m, 4);
  }
  platform::desktop::FakeWindowSystem windows;
  GameInput input;
  std::shared_ptr<Conductor> conductor;
};

void BM_ViewerInputToGameRecord(benchmark::State& state) {
  InputFixture f;
  for (auto _ : state) {
    Json::Value command;
    std::string errors;
    platform::ParseJson(kTouch, &command, &errors);
    f.input.HandleActionEvent(f.conductor.get(), command);
    f.Drain();
  }
}
BENCHMARK(BM_ViewerInputToGameRecord);

// The same parse and a 16-byte frame copied into a ring, without any check.
void BM_ViewerInputToGameRecordBaseline(benchmark::State& state) {
  std::vector<uint8_t> ring(8192);
  uint32_t w = 0;
  for (auto _ : state) {
    Json::Value command;
    std::string errors;
    platform::ParseJson(kTouch, &command, &errors);
    const uint32_t frame[4] = {16, 0x2200, 1,
                               static_cast<uint32_t>(command["actionPointX"].asString().size())};
    std::memcpy(ring.data() + w, frame, sizeof(frame));
    w = (w + 16) % 8192;
    benchmark::DoNotOptimize(ring.data());
  }
}
BENCHMARK(BM_ViewerInputToGameRecordBaseline);

struct ScanFixture {
  ScanFixture() {
    MutableSettingsForStartup().support_multi_room = true;
    bool existed = false;
    registry = platform::SharedMemory::Create(capture::kGameRegistryName,
                                              capture::kGameRegistrySize, &existed);
    mutex = platform::NamedMutex::Create(capture::kGameRegistryMutexName, &existed);
    std::memset(registry->data(), 0, capture::kGameRegistrySize);
    // Every slot: a running game, each a process of its own.
    for (uint32_t i = 0; i < capture::kGameRegistrySlotCount; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        pause();
        _exit(0);
      }
      children.push_back(child);
      const auto pid = static_cast<uint32_t>(child);
      uint64_t start = 0;
      platform::GetProcessCreationTime(pid, &start);
      auto* slot = reinterpret_cast<capture::GameRegistrySlot*>(registry->data() + i * 128);
      const std::string text = "K1_HVS_LIVE/bench" + std::to_string(i) + "/x/2";
      std::memcpy(slot->entry_text, text.data(), text.size());
      slot->time_low = static_cast<uint32_t>(start);
      slot->time_high = static_cast<uint32_t>(start >> 32);
      slot->process_id = pid;
    }
    Scan();  // every game becomes known
  }
  ~ScanFixture() {
    conductors.clear();
    for (pid_t child : children) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  bool Scan() {
    GameScan scan;
    scan.registry = registry->data();
    scan.mutex = mutex.get();
    scan.conductors = &conductors;
    scan.accounts = &accounts;
    scan.display_list = &display;
    scan.next_conductor_id = &next_id;
    scan.new_account_count = &new_accounts;
    scan.retry_counts = retries;
    scan.launcher_once = &once;
    scan.now = 1000;
    return scan.Run();
  }
  std::unique_ptr<platform::SharedMemory> registry;
  std::unique_ptr<platform::NamedMutex> mutex;
  std::vector<std::shared_ptr<Conductor>> conductors;
  AccountMap accounts;
  AccountDisplayList display;
  int32_t next_id = 0, new_accounts = 0;
  uint16_t retries[32] = {};
  bool once = true;
  std::vector<pid_t> children;
};

void BM_GameScanOfAFullRegistry(benchmark::State& state) {
  ScanFixture f;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.Scan());
  state.counters["games"] = static_cast<double>(f.conductors.size());
}
BENCHMARK(BM_GameScanOfAFullRegistry);

// The mutex and one read of every slot's words and text, without checks.
void BM_GameScanOfAFullRegistryBaseline(benchmark::State& state) {
  ScanFixture f;
  for (auto _ : state) {
    f.mutex->Wait(500);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < capture::kGameRegistrySlotCount; ++i) {
      const auto* slot =
          reinterpret_cast<const capture::GameRegistrySlot*>(f.registry->data() + i * 128);
      sum += slot->process_id + slot->time_low + capture::EntryTextOf(*slot).size();
      uint64_t start = 0;
      platform::GetProcessCreationTime(slot->process_id, &start);
      sum += start;
    }
    f.mutex->Release();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_GameScanOfAFullRegistryBaseline);

}  // namespace
}  // namespace vesk::gamelink

BENCHMARK_MAIN();

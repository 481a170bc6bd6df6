#pragma once

// The game scan over the shared game registry "HVWQPIMM_DATA": every game
// client that announced itself gets a Conductor with its capture block and
// message map; games that went away release theirs or send their room to a
// leave state. Entries are copied under the registry mutex and checked
// before anything is opened by their name, and the agent only ever clears
// an entry's process id (when it still holds the id that was read). UI
// thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/main_wnd/account_info.h"
#include "common/src/game_key.h"
#include "rtc/base/sequence_checker.h"

namespace vesk {
class Conductor;
class GameLink;
class GameLinkClient;
class IMWforConductor;
namespace platform {
class NamedMutex;
class SharedMemory;
}  // namespace platform
namespace platform::desktop {
class WindowSystem;
}
}  // namespace vesk

namespace vesk::gamelink {

// The service identifier of a game; "" for keys that are not streamed.
const char* GetPlayAppId(int32_t key);

// The user key after the key rules: the text after a "K2_RC:", "K2_LIVE:",
// "K2_KOR:" or "K2_KOR_TEST:" prefix, or the configured stand-in of the
// sample key.
std::string ApplyUserKeyRules(const std::string& user_key);

// The loader version of an entry text (1 when it names none).
int32_t LoaderVersionOf(const std::string& entry_text);

struct GameScan {
  // The registry view (4096 bytes) and its mutex.
  uint8_t* registry = nullptr;
  platform::NamedMutex* mutex = nullptr;
  std::vector<std::shared_ptr<Conductor>>* conductors = nullptr;
  AccountMap* accounts = nullptr;
  AccountDisplayList* display_list = nullptr;
  int32_t* next_conductor_id = nullptr;
  int32_t* new_account_count = nullptr;
  uint16_t* retry_counts = nullptr;  // 32, one per entry
  GameLinkClient* client = nullptr;  // may be null
  IMWforConductor* main_window = nullptr;
  GameLink* game_link = nullptr;
  platform::desktop::WindowSystem* windows = nullptr;
  // The launcher account the local proxy reports ("" for none) and the
  // once-flag of its look-up (true at start).
  std::string launcher_key;
  bool* launcher_once = nullptr;
  // MainWnd::ShowNotice (text, time line).
  std::function<void(const std::u16string&, bool)> show_notice;
  // The tick count of this scan: `clock` read once the registry mutex is
  // held, or `now` as set when there is no clock (tests).
  std::function<uint32_t()> clock;
  uint32_t now = 0;
  // The build stamp in the location-tagged lines.
  std::string build_stamp;

  // One scan; true when it changed something for the signaling client.
  bool Run();

 private:
  // One registry entry as the pass copied it.
  struct Entry {
    uint32_t index = 0;
    uint32_t pid = 0;
    uint32_t word4 = 0, word8 = 0;
    std::string text;
    bool branch_a = false;  // loader versions 1 and 2: the creation-time rules
    bool queried = false;   // the process's start time is known
    uint64_t start = 0;
  };

  void SyncLauncher(bool* changed);
  bool AddAccount(const std::string& key, bool launcher);
  void EntryPass(bool* changed);
  void RoomPass(bool* changed);
  void FreeEntry(uint32_t index, uint32_t pid);
  void FreeAndForget(const Entry& entry);
  bool FinishConductor(std::shared_ptr<Conductor> conductor);
  // The steps of one entry, in order; each false when the entry goes no
  // further this scan (freed, or left for a later one).
  bool DropsDuplicate(const Entry& entry);
  bool ProcessMatches(Entry* entry);
  bool MarksKnownGame(const Entry& entry);
  std::shared_ptr<Conductor> NewConductor(const Entry& entry);
  bool ParseEntryText(const Entry& entry, Conductor* conductor);
  bool OpenCaptureBlock(const Entry& entry, Conductor* conductor);
  bool OpenMessageMap(const Entry& entry, Conductor* conductor);
  bool GameLoopRuns(const Entry& entry, Conductor* conductor);
  // Within the wait for a new game's capture module and map (wrap-safe: a
  // stamp a little ahead of `now` is fresh).
  bool WithinModuleWait(uint32_t stamp) const;

  rtc::SequenceChecker sequence_;
};

}  // namespace vesk::gamelink

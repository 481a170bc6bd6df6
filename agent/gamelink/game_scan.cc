#include "agent/gamelink/game_scan.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agent/conductor/conductor.h"
#include "agent/conductor/conductor_messages.h"
#include "agent/gamelink/game_link_client.h"
#include "agent/gamelink/message_map.h"
#include "capture/common/capture_layout.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "platform/base/last_error.h"
#include "platform/base/process_info.h"
#include "platform/base/strconv.h"
#include "platform/desktop/window_system.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_access.h"
#include "platform/shm/shared_memory.h"

namespace vesk::gamelink {

namespace {

using capture::GameRegistrySlot;
using capture::Load;

constexpr uint32_t kWaitForModuleMs = 60000;
constexpr int32_t kHeartbeatStaleMs = 2000;
constexpr int32_t kMaxLoopMisses = 3;
constexpr uint16_t kMaxUnexpectedBlocks = 3;
constexpr uint16_t kMaxStaleHeartbeats = 5;
constexpr int kUpdatedAgentTextId = 66;
constexpr char kPlace[] = "MainWnd::UpdateGames";

// Seconds since 1970 of the system's boot.
int64_t BootTime() {
  static const int64_t boot = [] {
    std::ifstream in("/proc/stat");
    std::string word;
    while (in >> word) {
      if (word == "btime") {
        int64_t value = 0;
        in >> value;
        return value;
      }
    }
    return int64_t{0};
  }();
  return boot;
}

int64_t StartTimeSeconds(uint64_t start_ticks) {
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  return BootTime() +
         static_cast<int64_t>(start_ticks /
                              static_cast<uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100));
}

// A text that may name shared objects: printable, without a backslash.
bool UsableName(const std::string& text) {
  if (text.empty())
    return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || c == '\\')
      return false;
  return true;
}

// The text with every byte that could forge or garble a log line written as
// \xNN.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

struct ParsedEntry {
  std::string key_name;
  std::string user_key;
  int32_t loader_version = 1;
  int error = 0;  // 1 no "/", 2 nothing after it, 3 no second "/"
};

ParsedEntry ParseEntry(const std::string& text) {
  ParsedEntry parsed;
  const size_t first = text.find('/');
  if (first == std::string::npos) {
    parsed.error = 1;
    return parsed;
  }
  if (first + 1 >= text.size()) {
    parsed.error = 2;
    return parsed;
  }
  const size_t second = text.find('/', first + 1);
  if (second == std::string::npos) {
    parsed.error = 3;
    return parsed;
  }
  parsed.key_name = text.substr(0, first);
  parsed.user_key = text.substr(first + 1, second - first - 1);
  parsed.loader_version = LoaderVersionOf(text);
  return parsed;
}

// 1 created, 0 existing, -1 no mapping, -2 too small to use.
int OpenBlock(const std::string& name,
              uint32_t size,
              bool create,
              std::unique_ptr<platform::SharedMemory>* out) {
  bool existed = true;
  auto memory = create ? platform::SharedMemory::Create(name, size, &existed)
                       : platform::SharedMemory::Open(name);
  if (!memory)
    return -1;
  if (memory->size() < size)
    return -2;  // never map past a shrunk or foreign object
  *out = std::move(memory);
  return existed ? 0 : 1;
}

// A copy of an open capture block; false when the game has cut it short
// (the block counts as lost).
bool CopyBlock(const platform::SharedMemory& block, capture::CaptureInfo* copy) {
  return platform::SharedRead(copy, block.data(), sizeof(*copy));
}

// True when the block's recorded writer has ended: the process is gone or
// its id now names a process that started at another time.
bool WriterEnded(const capture::CaptureInfo& copy) {
  if (copy.writer_pid == 0)
    return false;
  uint64_t start = 0;
  return !platform::GetProcessCreationTime(copy.writer_pid, &start) ||
         start != (uint64_t{copy.writer_start_high} << 32 | copy.writer_start_low) ||
         !platform::ProcessIsAlive(copy.writer_pid);
}

uint32_t LastError() {
  return platform::GetLastError();
}

}  // namespace

const char* GetPlayAppId(int32_t key) {
  // Service identifiers of the titles, by key range.
  struct Range {
    int32_t first, last;
    const char* id;
  };
  static constexpr Range kIds[] = {
      {1, 1, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A01"},
      {3, 3, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A01"},
      {2, 2, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A02"},
      {4, 4, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A02"},
      {7, 7, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A07"},
      {9, 10, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A07"},
      {8, 8, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A08"},
      {13, 18, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A13"},
      {19, 24, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A19"},
      {25, 30, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A25"},
      {31, 36, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A31"},
      {37, 42, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A37"},
      {43, 48, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A43"},
      {49, 54, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A49"},
      {55, 60, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A55"},
      {61, 66, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A61"},
      {67, 67, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A67"},
      {69, 69, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A67"},
      {68, 68, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A68"},
      {70, 70, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A68"},
      {73, 78, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F1A73"},
      {4097, 4102, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F4097"},
      {8193, 8198, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E0F8193"},
      {12289, 12294, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E012289"},
      {12295, 12300, "6A1C0E2F-3B4D-4E5F-8A6B-7C8D9E012295"},
  };
  for (const Range& r : kIds)
    if (key >= r.first && key <= r.last)
      return r.id;
  return "";
}

std::string ApplyUserKeyRules(const std::string& user_key) {
  for (const char* prefix : {"K2_RC:", "K2_LIVE:", "K2_KOR:", "K2_KOR_TEST:"}) {
    const size_t at = user_key.find(prefix);
    if (at != std::string::npos)
      return user_key.substr(at + std::strlen(prefix));
  }
  const AgentSettings& settings = Settings();
  if (!settings.sample_user_key.empty() &&
      user_key.find(settings.sample_user_key) != std::string::npos)
    return settings.sample_user_guid;
  return user_key;
}

int32_t LoaderVersionOf(const std::string& text) {
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = text.find('/', at);
    if (at == std::string::npos)
      return 1;
    ++at;
  }
  const int32_t version = std::atoi(text.c_str() + at);
  return version > 0 ? version : 1;
}

bool GameScan::Run() {
  RTC_DCHECK_RUN_ON(&sequence_);
  switch (mutex ? mutex->Wait(500) : platform::WaitResult::kFailed) {
    case platform::WaitResult::kAcquired:
      break;
    case platform::WaitResult::kAbandoned:
      LOG_MAIN << "UpdateGames:WaitForSingleObject:WAIT_ABANDONED";
      mutex->Release();
      return false;
    case platform::WaitResult::kTimeout:
      LOG_MAIN << "UpdateGames:WaitForSingleObject:WAIT_TIMEOUT";
      return false;
    default:
      LOG_MAIN << "UpdateGames:WaitForSingleObject:WAIT_FAILED";
      return false;
  }
  // After the wait: a game that wrote its entry while we waited stamped it
  // later than a time taken before.
  if (clock)
    now = clock();
  bool changed = false;
  SyncLauncher(&changed);
  EntryPass(&changed);
  mutex->Release();
  // Objects of games that were killed are left by nobody: drop them.
  platform::SweepUnheldObjects();
  RoomPass(&changed);
  return changed;
}

bool GameScan::AddAccount(const std::string& key, bool launcher) {
  AccountInfo account;
  account.is_launcher = launcher;
  account.enabled = client && key == client->user_id();
  (*accounts)[key] = account;
  if (!account.enabled)
    ++*new_account_count;
  return true;
}

void GameScan::SyncLauncher(bool* changed) {
  auto clear = [&](const std::string& key, AccountInfo& account) {
    account.is_launcher = false;
    for (auto& [k, entry] : *display_list)
      if (k == key)
        entry.is_launcher = false;
    if (account.enabled && client)
      client->SendAgentInfo(account.email, account.name, account.type, 0, key,
                            account.display_name);
  };
  bool found = false;
  for (auto& [key, account] : *accounts) {
    if (!account.is_launcher)
      continue;
    if (!launcher_key.empty() && key == launcher_key)
      found = true;
    else
      clear(key, account);
  }
  if (launcher_key.empty() || (found && !*launcher_once))
    return;
  *launcher_once = false;
  auto it = accounts->find(launcher_key);
  if (it == accounts->end()) {
    *changed = AddAccount(launcher_key, true) || *changed;
    return;
  }
  it->second.is_launcher = true;
  for (auto& [k, entry] : *display_list)
    if (k == launcher_key)
      entry.is_launcher = true;
  if (it->second.enabled && client)
    client->SendAgentInfo(it->second.email, it->second.name, it->second.type, 1, launcher_key,
                          it->second.display_name);
}

void GameScan::FreeEntry(uint32_t index, uint32_t pid) {
  // Only the entry as it was read: a game that rewrote it meanwhile keeps it.
  bool freed = false;
  platform::SharedCompareExchange32(registry + index * capture::kGameRegistrySlotSize, pid, 0u,
                                    &freed);
}

void GameScan::FreeAndForget(const Entry& entry) {
  FreeEntry(entry.index, entry.pid);
  retry_counts[entry.index] = 0;
}

bool GameScan::WithinModuleWait(uint32_t stamp) const {
  return static_cast<int32_t>(now - stamp) <= static_cast<int32_t>(kWaitForModuleMs);
}

bool GameScan::FinishConductor(std::shared_ptr<Conductor> conductor) {
  if (Settings().support_multi_room)
    conductor->room().room_state_ = GRS_MAKE_ROOMGROUP;
  conductor->room().conductor_id_ = ++*next_conductor_id;
  bool changed = false;
  if (accounts->find(conductor->room().game_client_id_) == accounts->end())
    changed = AddAccount(conductor->room().game_client_id_, false);
  LOG_MAIN << "ClientFound:" << conductor->entry_text();
  conductors->push_back(std::move(conductor));
  return changed;
}

void GameScan::EntryPass(bool* changed) {
  for (uint32_t index = 0; index < capture::kGameRegistrySlotCount; ++index) {
    // A copy of the entry: the game may write it while we look (or even cut
    // the registry short, which ends the pass).
    GameRegistrySlot slot;
    if (!platform::SharedRead(&slot, registry + index * capture::kGameRegistrySlotSize,
                              sizeof(slot))) {
      LOG_MAIN << "Error: UpdateGames: the game registry was made smaller";
      return;
    }
    if (slot.process_id == 0)
      continue;
    Entry entry;
    entry.index = index;
    entry.pid = slot.process_id;
    entry.word4 = slot.time_low;
    entry.word8 = slot.time_high;
    entry.text = capture::EntryTextOf(slot);
    const int32_t version = LoaderVersionOf(entry.text);
    entry.branch_a = version == 1 || version == 2;
    if (!UsableName(entry.text)) {
      LOG_MAIN << "UpdateGames:Wrong mutex_name(" << Printable(entry.text) << ")";
      FreeAndForget(entry);
      continue;
    }
    if (!entry.branch_a && DropsDuplicate(entry))
      continue;
    if (!ProcessMatches(&entry) || MarksKnownGame(entry))
      continue;
    std::shared_ptr<Conductor> conductor = NewConductor(entry);
    if (!ParseEntryText(entry, conductor.get()) || !OpenCaptureBlock(entry, conductor.get()) ||
        !OpenMessageMap(entry, conductor.get()) ||
        (!entry.branch_a && !GameLoopRuns(entry, conductor.get())))
      continue;  // the new Conductor goes with everything it opened
    retry_counts[index] = 0;
    *changed = FinishConductor(std::move(conductor)) || *changed;
  }
}

bool GameScan::DropsDuplicate(const Entry& entry) {
  // Two entries of one process: one of them goes.
  for (uint32_t later = entry.index + 1; later < capture::kGameRegistrySlotCount; ++later) {
    GameRegistrySlot other;
    if (!platform::SharedRead(&other, registry + later * capture::kGameRegistrySlotSize,
                              sizeof(other)))
      return false;
    if (other.process_id != entry.pid)
      continue;
    if (entry.word4 < other.stamp) {
      FreeAndForget(entry);
      return true;
    }
    FreeEntry(later, entry.pid);
  }
  return false;
}

bool GameScan::ProcessMatches(Entry* entry) {
  int query_error = 0;
  const platform::ProcessQuery query =
      platform::QueryProcessCreationTime(entry->pid, &entry->start, &query_error);
  entry->queried = query == platform::ProcessQuery::kFound;
  if (!entry->branch_a) {
    // The tick-stamp rules watch the message loop; a process that has ended
    // has none, whatever its map says (a new run of the game opens the same
    // map while a room of the old run holds it, and keeps it beating).
    if (query == platform::ProcessQuery::kNoProcess ||
        (entry->queried && !platform::ProcessIsAlive(entry->pid))) {
      LOG_MAIN << "UpdateGames:process finished(" << entry->pid << ")";
      FreeAndForget(*entry);
      return false;
    }
    return true;
  }
  if (query == platform::ProcessQuery::kFailed) {
    // Not an answer about the game (out of descriptors, say): the game and
    // its rooms stay as they are until a later scan can tell.
    LOG_MAIN << "Error: UpdateGames: the process could not be queried(" << entry->pid
             << "): " << std::system_category().message(query_error);
    for (const auto& c : *conductors)
      if (c->room().game_pid_ == entry->pid && c->room().creation_time_[0] == entry->word4 &&
          c->room().creation_time_[1] == entry->word8)
        c->room().seen_in_scan_ = true;
    return false;
  }
  if (!entry->queried) {
    LOG_MAIN << "UpdateGames:OpenProcess:process not found(" << entry->pid << ")";
    FreeAndForget(*entry);
    return false;
  }
  if (!platform::ProcessIsAlive(entry->pid)) {
    LOG_MAIN << "UpdateGames:process finished(" << entry->pid << ")";
    FreeAndForget(*entry);
    return false;
  }
  const auto low = static_cast<uint32_t>(entry->start);
  const auto high = static_cast<uint32_t>(entry->start >> 32);
  if (low != entry->word4 || high != entry->word8) {
    LOG_MAIN << "UpdateGames:Different Creation Time(" << entry->pid << "," << entry->word4 << ","
             << entry->word8 << "," << low << "," << high << ")";
    FreeAndForget(*entry);
    return false;
  }
  return true;
}

bool GameScan::MarksKnownGame(const Entry& entry) {
  // Known games: every room of the game is seen.
  bool known = false;
  for (const auto& c : *conductors) {
    if (c->room().game_pid_ != entry.pid)
      continue;
    if (entry.branch_a ? (c->room().creation_time_[0] != entry.word4 ||
                          c->room().creation_time_[1] != entry.word8)
                       : c->registry_stamp_ != entry.word4)
      continue;
    known = true;
    c->room().seen_in_scan_ = true;
    if (entry.branch_a)
      continue;
    // A heartbeat that cannot be read (the game cut its map short) is as
    // stale as one that stopped: the game's link is gone either way.
    uint32_t heartbeat = 0;
    const bool readable = MapHeartbeat(MapViewOf(*c), &heartbeat);
    if (readable && static_cast<int32_t>(now - heartbeat) <= kHeartbeatStaleMs) {
      c->msg_loop_misses_ = 0;
      continue;
    }
    LOG_MAIN << "UpdateGames:check msg loop," << entry.text << ",nt:" << now << ",mt:" << heartbeat
             << ",gc:" << c->msg_loop_misses_;
    if (++c->msg_loop_misses_ > kMaxLoopMisses) {
      LOG_MAIN << "UpdateGames: loop stop";
      FreeAndForget(entry);
      c->msg_loop_misses_ = 0;
      c->room().seen_in_scan_ = false;
    }
  }
  return known;
}

std::shared_ptr<Conductor> GameScan::NewConductor(const Entry& entry) {
  auto conductor = Conductor::Create(client, main_window, game_link);
  conductor->room().room_type_ = VESK_ROOM_TYPE_APP;
  conductor->room().seen_in_scan_ = true;
  conductor->room().game_pid_ = entry.pid;
  conductor->set_entry_text(entry.text);
  if (entry.branch_a) {
    conductor->room().creation_time_[0] = entry.word4;
    conductor->room().creation_time_[1] = entry.word8;
  } else {
    conductor->registry_stamp_ = entry.word4;
    if (entry.queried) {
      conductor->room().creation_time_[0] = static_cast<uint32_t>(entry.start);
      conductor->room().creation_time_[1] = static_cast<uint32_t>(entry.start >> 32);
    }
  }
  if (entry.queried)
    conductor->room().game_start_time_ = StartTimeSeconds(entry.start);
  return conductor;
}

bool GameScan::ParseEntryText(const Entry& entry, Conductor* conductor) {
  const ParsedEntry parsed = ParseEntry(entry.text);
  auto refuse = [&](const char* what, int line) {
    if (entry.branch_a) {
      LOG_MAIN << fmt::format("{}({},{}): ", kPlace, line, build_stamp) << what << "(" << entry.text
               << ")";
      if (show_notice)
        show_notice(u"", false);
    } else {
      LOG_MAIN << "UpdateGames:" << what << "(" << entry.text << ")";
    }
    FreeAndForget(entry);
    return false;
  };
  static constexpr const char* kParseErrors[] = {"", "Wrong mutex_name1", "Wrong mutex_name2",
                                                 "No user key str"};
  if (parsed.error != 0)
    return refuse(kParseErrors[parsed.error], __LINE__);
  if (!entry.branch_a && parsed.loader_version != 3 && parsed.loader_version != 4) {
    LOG_MAIN << "UpdateGames:Unknown loader version:" << parsed.loader_version << "(" << entry.text
             << ")";
    FreeAndForget(entry);
    return false;
  }
  conductor->room().loader_version_ = parsed.loader_version;
  conductor->room().game_key_ = GameKeyFromName(parsed.key_name);
  conductor->room().game_client_id_ = ApplyUserKeyRules(parsed.user_key);
  if (conductor->room().game_key_ == ECK_NULL)
    return refuse("Unknown game id str", __LINE__);
  if (GameTypeFromKey(conductor->room().game_key_) == EGT_NULL)
    return refuse("Unknown game type", __LINE__);
  conductor->room().play_app_id_ = GetPlayAppId(conductor->room().game_key_);
  if (conductor->room().play_app_id_.empty())
    return refuse("Unknown game appid", __LINE__);
  return true;
}

bool GameScan::OpenCaptureBlock(const Entry& entry, Conductor* conductor) {
  // While a new game's capture module may still come, the block is only
  // looked for: one made here would make the module refuse it.
  const std::string block_name = capture::CaptureInfoName(entry.text);
  const bool waiting = !entry.branch_a && WithinModuleWait(conductor->registry_stamp_);
  std::unique_ptr<platform::SharedMemory> block;
  int result = OpenBlock(block_name, capture::kCaptureInfoSize, !waiting, &block);
  capture::CaptureInfo copy{};
  if (result == 0 && !CopyBlock(*block, &copy)) {
    result = -2;  // cut short by the game
  } else if (result == 0 && WriterEnded(copy)) {
    // Left over from an earlier run of the game whose room still holds it:
    // this run gets a block of its own (from its module, or made here).
    LOG_MAIN << "UpdateGames:capture block of an ended process(" << copy.writer_pid
             << ") left to its holders," << entry.text;
    block.reset();
    platform::SharedMemory::RemoveName(block_name);
    result = OpenBlock(block_name, capture::kCaptureInfoSize, !waiting, &block);
    if (result == 0 && !CopyBlock(*block, &copy))
      result = -2;
  }
  if (result == 0 && copy.header_version == 0 && copy.game_key == 0 && copy.status == 0 &&
      retry_counts[entry.index] < kMaxUnexpectedBlocks) {
    // Made a moment ago by the game's capture module, which writes it next:
    // looked at again by the next scan instead of taken for another version.
    LOG_MAIN << "UpdateGames:capture block not written yet, cnt:" << retry_counts[entry.index]++
             << "," << entry.text;
    return false;
  }
  if (!entry.branch_a && result != 0) {
    if (waiting) {
      LOG_MAIN << "UpdateGames:cimf->InitMutex not found yet," << result << "," << LastError();
      return false;
    }
    if (result == 1) {
      LOG_MAIN << "UpdateGames:cimf->InitMutex unexpected exist, gle:" << LastError()
               << ", cnt:" << retry_counts[entry.index];
      if (retry_counts[entry.index]++ >= kMaxUnexpectedBlocks)
        FreeAndForget(entry);
      return false;
    }
  }
  auto* info = result == 1 ? reinterpret_cast<capture::CaptureInfo*>(block->data()) : nullptr;
  if (result == 1 && (!platform::SharedStore32(&info->header_version, capture::kHeaderVersion) ||
                      !platform::SharedStore32(&info->game_key,
                                               static_cast<uint32_t>(conductor->room().game_key_))))
    result = -2;
  if (result == -1 || result == -2) {
    LOG_MAIN << (result == -1 ? "ERRORCODE_CREATEFILEMAPPING_ERROR_2"
                              : "ERRORCODE_MAPVIEWOFFILE_ERROR_2")
             << (entry.branch_a ? "" : "," + std::to_string(LastError())) << " "
             << platform::SharedMemoryFailure();
    FreeAndForget(entry);
    return false;
  }
  if (result == 0) {
    const uint32_t header = copy.header_version;
    if (header != capture::kHeaderVersion && header != capture::kHeaderVersionOld20 &&
        header != capture::kHeaderVersionOld30) {
      const std::u16string updated = GetLocalizedText(kUpdatedAgentTextId);
      LOG_MAIN << platform::Utf16ToUtf8(updated);
      if (show_notice)
        show_notice(updated, true);
      LOG_MAIN << "UpdateGames:Unknown dll version(" << entry.text << ")";
      FreeAndForget(entry);
      return false;
    }
    if (NormalizeGameKey(static_cast<int32_t>(copy.game_key), header) !=
        conductor->room().game_key_) {
      LOG_MAIN << (entry.branch_a ? "Agent status mismatched. Restart your system and try again."
                                  : "Agent version mismatched. Restart your system and try again.");
      if (show_notice)
        show_notice(u"", false);
      if (!entry.branch_a)
        LOG_MAIN << "UpdateGames:Unknown dll game key(" << entry.text << ")";
      FreeAndForget(entry);
      return false;
    }
  }
  conductor->AdoptCaptureInfo(std::move(block));
  return true;
}

bool GameScan::OpenMessageMap(const Entry& entry, Conductor* conductor) {
  const std::string map_name = entry.text + "_MSG";
  const uint32_t map_size = MessageMapSize(conductor->room().loader_version_);
  std::unique_ptr<platform::SharedMemory> map;
  const int result = OpenBlock(map_name, map_size, entry.branch_a, &map);
  if (result == -2) {
    LOG_MAIN << "ERRORCODE_MAPVIEWOFFILE_ERROR_3";
    FreeAndForget(entry);
    return false;
  }
  if (result == -1) {
    if (entry.branch_a) {
      LOG_MAIN << "ERRORCODE_CREATEFILEMAPPING_ERROR_3 " << platform::SharedMemoryFailure();
      FreeAndForget(entry);
    } else if (!WithinModuleWait(conductor->registry_stamp_)) {
      LOG_MAIN << "UpdateGames:Msg map not found," << LastError();
      FreeAndForget(entry);
    }
    return false;
  }
  conductor->message_map_ = std::move(map);
  if (conductor->room().loader_version_ == 1) {
    bool existed = false;
    conductor->msg_mutex_vg_ = platform::NamedMutex::Create(entry.text + "_MUTEX_VG", &existed);
    if (!conductor->msg_mutex_vg_) {
      LOG_MAIN << "ERRORCODE_CREATEMUTEX_ERROR_2";
      FreeAndForget(entry);
      return false;
    }
    conductor->msg_mutex_gv_ = platform::NamedMutex::Create(entry.text + "_MUTEX_GV", &existed);
    if (!conductor->msg_mutex_gv_) {
      LOG_MAIN << "ERRORCODE_CREATEMUTEX_ERROR_3";
      FreeAndForget(entry);
      return false;
    }
  }
  if (entry.branch_a)
    ResetMessageMap(MapViewOf(*conductor));  // version 1 under its mutexes
  return true;
}

bool GameScan::GameLoopRuns(const Entry& entry, Conductor* conductor) {
  const MessageMapView view = MapViewOf(*conductor);
  uint64_t handle = MapWindowHandle(view);
  if (handle == 0) {
    LOG_MAIN << "UpdateGames:no main_wnd_hnd";
    handle = windows ? windows->FindProcessWindow(entry.pid) : 0;
    if (handle == 0) {
      FreeAndForget(entry);
      return false;
    }
    LOG_MAIN << "UpdateGames: main_wnd_hnd get success";
    SetMapWindowHandle(view, handle);
  }
  uint32_t heartbeat = 0;
  MapHeartbeat(view, &heartbeat);
  if (static_cast<int32_t>(now - heartbeat) <= kHeartbeatStaleMs)
    return true;
  uint16_t& retries = retry_counts[entry.index];
  LOG_MAIN << "UpdateGames:msg_loop not working,,nt:" << now << ",mt:" << heartbeat;
  LOG_MAIN << "UpdateGames:msg_loop check retry,nt:" << now << ",mt:" << heartbeat
           << ", cnt:" << retries;
  if (retries++ < kMaxStaleHeartbeats)
    return false;
  LOG_MAIN << "UpdateGames:msg_loop not working,,nt:" << now << ",mt:" << heartbeat
           << ", cnt:" << retries;
  FreeAndForget(entry);
  return false;
}

void GameScan::RoomPass(bool* changed) {
  const bool multi_room = Settings().support_multi_room;
  std::vector<std::shared_ptr<Conductor>> removed;
  std::vector<std::shared_ptr<Conductor>> kept;
  for (auto& c : *conductors) {
    if (multi_room && c->room().room_state_ == GRS_INIT) {
      for (const auto& [key, account] : *display_list)
        if (key == c->room().game_client_id_ && !account.enabled)
          c->room().seen_in_scan_ = false;
    }
    if (c->room().seen_in_scan_) {
      c->room().seen_in_scan_ = false;
      if (c->room().room_state_ == GRS_INIT) {
        c->room().room_state_ = GRS_MAKE_ROOM;
        *changed = true;
      }
      kept.push_back(c);
      continue;
    }
    switch (c->room().room_state_) {
      case GRS_INIT:
      case GRS_ERROR:
      case GRS_MAKE_ROOMGROUP:
      case GRS_MAKE_ROOM:
        removed.push_back(c);
        continue;
      case GRS_IN_ROOM:
      case GRS_PEER_CONNECT:
      case GRS_PEER_CONNECTED:
        c->room().room_state_ = multi_room ? GRS_LEAVE_ROOMGROUP : GRS_LEAVE_ROOM;
        c->room().leave_reason_ = LRR_PROCESS_NOT_EXIST;
        *changed = true;
        break;
      default:
        break;
    }
    kept.push_back(c);
  }
  // The list is whole again before a removed Conductor's last reference goes
  // (its close calls back into code that walks the list).
  conductors->swap(kept);
  kept.clear();
  removed.clear();
}

}  // namespace vesk::gamelink

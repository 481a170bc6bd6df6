#pragma once

// A game's message map "<entry text>_MSG": the agent-to-game half the agent
// writes viewer input and events into, and the game-to-agent half it reads.
// Loader version 1 has two linear halves guarded by the named mutexes
// "<entry text>_MUTEX_VG" and "_MUTEX_GV"; versions 2 to 4 have two
// single-writer, single-reader rings. The game process writes the same
// memory at any time, so every shared word is read once, checked, and only
// the checked copy is used; nothing read from the map ever moves a copy
// outside its half. UI thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/conductor/game_link.h"

namespace vesk {
class Conductor;
}
namespace vesk::platform {
class NamedMutex;
}

namespace vesk::gamelink {

// Sizes of the map by loader version (0 for any other version).
uint32_t MessageMapSize(int32_t loader_version);

// Version 1 layout.
inline constexpr uint32_t kV1AgentUsed = 0;
inline constexpr uint32_t kV1AgentData = 4;
inline constexpr uint32_t kV1GameUsed = 8196;
inline constexpr uint32_t kV1GameData = 8200;
inline constexpr uint32_t kV1HalfSize = 8192;
// Versions 3 and 4: the game's window handle (u64, low word first) and the
// tick of its message loop.
inline constexpr uint32_t kWindowHandleOffset = 131088;
inline constexpr uint32_t kHeartbeatOffset = 131096;

// One ring of a map: where its offsets and data sit, its data size and the
// longest frame its reader takes.
struct RingLayout {
  uint32_t write_offset = 0;
  uint32_t read_offset = 0;
  uint32_t data = 0;
  uint32_t size = 0;
  uint32_t max_frame = 0;
};
// The rings of versions 2 to 4 (size 0 for other versions).
RingLayout AgentToGameRing(int32_t loader_version);
RingLayout GameToAgentRing(int32_t loader_version);

// Serialised size of a record (forms A to D); 0 for an id the game does not
// know.
uint32_t GameMessageSize(const GameMessageRequest& record);
// Writes the record at `out` (room for GameMessageSize bytes); returns the
// bytes written, 0 (logged) for an unknown id.
uint32_t WriteGameMessage(uint8_t* out, const GameMessageRequest& record);

// The map of one Conductor as it was opened. `data` is null when there is no
// map; `vg`/`gv` may be null (version 1 without its mutexes).
struct MessageMapView {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  int32_t loader_version = 0;
  platform::NamedMutex* vg = nullptr;
  platform::NamedMutex* gv = nullptr;
  // Set (and logged once) when the game made the map smaller than it was
  // mapped; a lost map is not touched again. May be null.
  bool* lost = nullptr;
};

// The map a Conductor has open (empty when it has none).
MessageMapView MapViewOf(const Conductor& conductor);

// Writes the records in order into the agent-to-game half. 1 for an empty
// list, else 0 (failures are logged, never reported).
int SendToGameMap(const MessageMapView& map,
                  const std::vector<GameMessageRequest>& records,
                  std::vector<uint8_t>* scratch);

// Handles one record: `bytes` holds `size` bytes, the record starts at
// *cursor and the handler moves the cursor past what it consumed (to `size`
// when the record is malformed).
using GameRecordHandler =
    std::function<void(const uint8_t* bytes, uint32_t size, uint32_t* cursor)>;

// Longest pass over a game-to-agent ring: at most this many records, for
// at most this long; what is left waits for the next pass.
inline constexpr int kMaxRecordsPerPass = 512;
inline constexpr std::chrono::milliseconds kMaxReadPassTime{20};

// Takes the pending records out of the game-to-agent half and hands each to
// `handle`: version 1 under the GV mutex (the half is copied out and emptied,
// then parsed), versions 2 to 4 frame by frame from the ring, within the
// bounds above. Returns the number of records handed over.
int ReadGameRecords(const MessageMapView& map,
                    GameHalfReader* reader,
                    const GameRecordHandler& handle);

// The window handle a version 3 or 4 game keeps in its map (0 when there is
// none or the map is too small).
uint64_t MapWindowHandle(const MessageMapView& map);
void SetMapWindowHandle(const MessageMapView& map, uint64_t handle);
// The tick of its message loop; false when the map has none.
bool MapHeartbeat(const MessageMapView& map, uint32_t* tick);

// Zeroes the transport words of a version 1 or 2 map (used words or ring
// offsets); a version 1 half only under its mutex.
void ResetMessageMap(const MessageMapView& map);

}  // namespace vesk::gamelink

#include "agent/gamelink/message_map.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "agent/conductor/conductor.h"
#include "capture/common/capture_layout.h"
#include "common/src/logger.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_access.h"
#include "platform/shm/shared_memory.h"

namespace vesk::gamelink {

namespace {

constexpr uint32_t kMutexWaitMs = 500;

enum class Form { kNone, kA, kB, kC, kD };

Form FormOf(uint32_t id) {
  switch (id) {
    case 0x101:
    case 0x102:
    case 0x1102:
    case 0x10070:
    case 0x10071:
    case 0x10072:
      return Form::kA;
    case 0x1001:
    case 0x1101:
    case 0x10065:
      return Form::kB;
    case 0x2001:
    case 0x2002:
    case 0x2100:
    case 0x2101:
    case 0x2104:
    case 0x2105:
      return Form::kC;
    case 0x1006F:
      return Form::kD;
    default:
      return id >= 0x2200 && id <= 0x220A ? Form::kC : Form::kNone;
  }
}

void PutU32(uint8_t* out, uint32_t value) {
  std::memcpy(out, &value, 4);
}

// Every access to the map's memory goes through these: the game can make
// the object smaller at any time, and a page past its new end is gone.
// False (and the map marked lost, logged once) when that happened.
bool Lost(const MessageMapView& map, const char* what = "its message map") {
  if (map.lost && !*map.lost) {
    *map.lost = true;
    LOG_MAIN << "Error: the game made " << what
             << " smaller than its layout; the message map is not used any more";
  }
  return false;
}
bool Get(const MessageMapView& map, uint32_t offset, uint32_t* value) {
  return platform::SharedLoad32(map.data + offset, value) || Lost(map);
}
bool Set(const MessageMapView& map, uint32_t offset, uint32_t value) {
  return platform::SharedStore32(map.data + offset, value) || Lost(map);
}
bool Read(const MessageMapView& map, uint32_t offset, void* to, uint32_t length) {
  return platform::SharedRead(to, map.data + offset, length) || Lost(map);
}
bool Write(const MessageMapView& map, uint32_t offset, const void* from, uint32_t length) {
  return platform::SharedWrite(map.data + offset, from, length) || Lost(map);
}

// Copies into or out of a ring's data area (at `data` in the map), wrapping
// at its end. `offset` is below `size`.
bool CopyIn(const MessageMapView& map,
            uint32_t data,
            uint32_t size,
            uint32_t offset,
            const uint8_t* from,
            uint32_t length) {
  const uint32_t first = std::min(length, size - offset);
  return Write(map, data + offset, from, first) && Write(map, data, from + first, length - first);
}
bool CopyOut(const MessageMapView& map,
             uint32_t data,
             uint32_t size,
             uint32_t offset,
             uint8_t* to,
             uint32_t length) {
  const uint32_t first = std::min(length, size - offset);
  return Read(map, data + offset, to, first) && Read(map, data, to + first, length - first);
}

// The smallest record of a game-to-agent half: an id alone.
constexpr uint32_t kMinRecordSize = 4;

bool Locked(const MessageMapView& map,
            platform::WaitResult result,
            const char* place,
            platform::NamedMutex* mutex) {
  if (mutex->lost())
    Lost(map, "a mutex of its message map");
  switch (result) {
    case platform::WaitResult::kAcquired:
      return true;
    case platform::WaitResult::kAbandoned:
      LOG_MAIN << place << "WAIT_ABANDONED";
      mutex->Release();
      return false;
    case platform::WaitResult::kTimeout:
      LOG_MAIN << place << "WAIT_TIMEOUT";
      return false;
    default:
      LOG_MAIN << place << "WAIT_FAILED";
      return false;
  }
}

bool MapFits(const MessageMapView& map) {
  const uint32_t need = MessageMapSize(map.loader_version);
  return map.data && need != 0 && map.size >= need && !(map.lost && *map.lost);
}

void SendVersion1(const MessageMapView& map,
                  const std::vector<GameMessageRequest>& records,
                  std::vector<uint8_t>* scratch) {
  if (!map.vg) {
    LOG_MAIN << "SendToGame:no mutex";
    return;
  }
  if (!Locked(map, map.vg->Wait(kMutexWaitMs), "SendToGame:WaitForSingleObject:", map.vg))
    return;
  uint32_t used = 0;
  if (!Get(map, kV1AgentUsed, &used)) {
    map.vg->Release();
    return;
  }
  for (const GameMessageRequest& record : records) {
    const uint32_t size = GameMessageSize(record);
    if (size == 0) {
      LOG_MAIN << "SendToGame:Unknown msg," << record.id;
      break;
    }
    // `used` comes from the game's memory: a value past the half is full,
    // and the test never adds to it (a huge value must not wrap).
    if (used > kV1HalfSize || size > kV1HalfSize - used) {
      LOG_MAIN << "SendToGame:Msg queue full," << record.id;
      break;
    }
    scratch->resize(std::max<size_t>(scratch->size(), size));
    if (WriteGameMessage(scratch->data(), record) != size) {
      LOG_MAIN << "SendToGame:Wrong written size," << record.id;
      break;
    }
    if (!Write(map, kV1AgentData + used, scratch->data(), size))
      break;
    used += size;
    if (!Set(map, kV1AgentUsed, used))
      break;
  }
  map.vg->Release();
}

void SendRing(const MessageMapView& map,
              const std::vector<GameMessageRequest>& records,
              std::vector<uint8_t>* scratch) {
  const RingLayout ring = AgentToGameRing(map.loader_version);
  for (const GameMessageRequest& record : records) {
    const uint32_t size = GameMessageSize(record);
    if (size == 0) {
      LOG_MAIN << "SendToGame:Unknown msg," << record.id;
      continue;
    }
    const uint32_t frame = size + 4;
    if (frame > ring.max_frame) {
      // The game's reader takes no longer frame than ours does.
      LOG_MAIN << "SendToGame:Msg too large," << record.id << "," << frame;
      continue;
    }
    try {
      if (scratch->size() < frame)
        scratch->resize(frame);
    } catch (const std::bad_alloc&) {
      scratch->clear();
      LOG_MAIN << "SendToGame:HeapAlloc failed," << record.id;
      return;
    }
    PutU32(scratch->data(), frame);
    if (WriteGameMessage(scratch->data() + 4, record) != size) {
      LOG_MAIN << "SendToGame:Wrong written size," << record.id;
      return;
    }
    uint32_t w = 0, r = 0;
    if (!Get(map, ring.write_offset, &w) || !Get(map, ring.read_offset, &r))
      return;
    if (w >= ring.size || r >= ring.size) {
      LOG_MAIN << "SendToGame:Msg queue full," << record.id << ",w:" << w << ",r:" << r;
      return;
    }
    const uint32_t free = r > w ? r - w - 1 : ring.size - 1 - (w - r);
    if (free < frame) {
      LOG_MAIN << "SendToGame:Msg queue full," << record.id;
      return;
    }
    if (!CopyIn(map, ring.data, ring.size, w, scratch->data(), frame) ||
        !Set(map, ring.write_offset, (w + frame) % ring.size))
      return;
  }
}

int ReadVersion1(const MessageMapView& map,
                 GameHalfReader* reader,
                 const GameRecordHandler& handle) {
  if (!map.gv)
    return 0;
  uint32_t used = 0;
  if (!Get(map, kV1GameUsed, &used) || used == 0)
    return 0;
  switch (map.gv->Wait(kMutexWaitMs)) {
    case platform::WaitResult::kAcquired:
      break;
    case platform::WaitResult::kAbandoned:
      LOG_MAIN << "MUTEX_ABANDONED";
      map.gv->Release();
      return 0;
    case platform::WaitResult::kTimeout:
      LOG_MAIN << "MUTEX_TIMEOUT";
      return 0;
    default:
      LOG_MAIN << "MUTEX_FAILED";
      if (map.gv->lost())
        Lost(map, "a mutex of its message map");
      return 0;
  }
  if (!Get(map, kV1GameUsed, &used)) {
    map.gv->Release();
    return 0;
  }
  if (used > kV1HalfSize) {
    LOG_MAIN << "MSG_SIZE_ERROR,used:" << used;
    used = 0;
  }
  // Parse a copy: the game may write the half again once the mutex is free.
  reader->scratch.resize(used);
  const bool copied =
      Read(map, kV1GameData, reader->scratch.data(), used) && Set(map, kV1GameUsed, 0u);
  map.gv->Release();
  if (!copied)
    return 0;

  // Records have no length word: the handler reads each one with its own
  // bounds and refuses what does not fit.
  int handled = 0;
  uint32_t cursor = 0;
  while (cursor < used) {
    if (used - cursor < kMinRecordSize) {
      LOG_MAIN << "MSG_SIZE_ERROR";
      break;
    }
    const uint32_t before = cursor;
    handle(reader->scratch.data(), used, &cursor);
    ++handled;
    if (cursor <= before || cursor > used)
      break;
  }
  return handled;
}

int ReadRing(const MessageMapView& map, GameHalfReader* reader, const GameRecordHandler& handle) {
  const RingLayout ring = GameToAgentRing(map.loader_version);
  // Check numbers of the log lines: version 2, then versions 3 and 4.
  const bool v2 = map.loader_version == 2;
  auto refuse = [&](int check_v2, const std::string& what, uint32_t w) {
    const std::string line = "GV:" + std::to_string(v2 ? check_v2 : check_v2 + 21) + "," + what;
    if (line != reader->last_refusal) {
      LOG_MAIN << line;
      reader->last_refusal = line;
    }
    if (w < ring.size)
      Set(map, ring.read_offset, w);  // discard what is pending
  };
  // A game that keeps writing must not hold the UI thread: one pass takes
  // a bounded number of records for a bounded time, the rest waits for the
  // next pass.
  const auto deadline = std::chrono::steady_clock::now() + kMaxReadPassTime;
  int handled = 0;
  while (handled < kMaxRecordsPerPass && std::chrono::steady_clock::now() < deadline) {
    uint32_t w = 0, r = 0;
    if (!Get(map, ring.write_offset, &w) || !Get(map, ring.read_offset, &r) || w == r)
      break;
    if (w >= ring.size || r >= ring.size) {
      refuse(5, "offsets w:" + std::to_string(w) + ",r:" + std::to_string(r), w);
      break;
    }
    const uint32_t pending = w > r ? w - r : ring.size - (r - w);
    if (pending < 4) {
      refuse(w < r ? 15 : 44, "pending:" + std::to_string(pending), w);
      break;
    }
    uint8_t length_bytes[4];
    if (!CopyOut(map, ring.data, ring.size, r, length_bytes, 4))
      break;
    uint32_t frame;
    std::memcpy(&frame, length_bytes, 4);
    if (frame < 4 || frame > ring.max_frame) {
      refuse(54, "length:" + std::to_string(frame), w);
      break;
    }
    if (pending < frame) {
      refuse(61, "length:" + std::to_string(frame) + ",pending:" + std::to_string(pending), w);
      break;
    }
    const uint32_t record = frame - 4;
    try {
      reader->scratch.resize(record);
    } catch (const std::bad_alloc&) {
      refuse(73, "allocation", w);
      break;
    }
    if (!CopyOut(map, ring.data, ring.size, (r + 4) % ring.size, reader->scratch.data(), record) ||
        !Set(map, ring.read_offset, (r + frame) % ring.size))
      break;
    reader->last_refusal.clear();
    if (record == 0)
      continue;  // an empty frame: nothing to hand over
    uint32_t cursor = 0;
    handle(reader->scratch.data(), record, &cursor);
    ++handled;
  }
  return handled;
}

}  // namespace

uint32_t MessageMapSize(int32_t loader_version) {
  switch (loader_version) {
    case 1:
      return 16392;
    case 2:
      return 16400;
    case 3:
      return 131104;
    case 4:
      return 132128;
    default:
      return 0;
  }
}

RingLayout AgentToGameRing(int32_t loader_version) {
  if (loader_version == 2)
    return {0, 4, 8, 8192, 4096};
  if (loader_version == 3 || loader_version == 4)
    return {0, 4, 8, 65536, 32768};
  return {};
}

RingLayout GameToAgentRing(int32_t loader_version) {
  if (loader_version == 2)
    return {8200, 8204, 8208, 8192, 4096};
  if (loader_version == 3 || loader_version == 4)
    return {65544, 65548, 65552, 65536, 32768};
  return {};
}

uint32_t GameMessageSize(const GameMessageRequest& record) {
  switch (FormOf(record.id)) {
    case Form::kA:
      return 4;
    case Form::kB:
      return record.text && !record.text->empty()
                 ? static_cast<uint32_t>(std::min<size_t>(record.text->size(), 0x7FFFFFF0u)) + 13
                 : 12;
    case Form::kC:
      return 12;
    case Form::kD:
      return 8;
    default:
      return 0;
  }
}

uint32_t WriteGameMessage(uint8_t* out, const GameMessageRequest& record) {
  const uint32_t size = GameMessageSize(record);
  PutU32(out, record.id);
  switch (FormOf(record.id)) {
    case Form::kA:
      return 4;
    case Form::kB: {
      PutU32(out + 4, record.number);
      const uint32_t length = size == 12 ? 0 : size - 12;
      PutU32(out + 8, length);
      if (length != 0) {
        std::memcpy(out + 12, record.text->data(), length - 1);
        out[12 + length - 1] = 0;
      }
      return size;
    }
    case Form::kC:
      PutU32(out + 4, record.number);
      PutU32(out + 8, record.value);
      return 12;
    case Form::kD:
      PutU32(out + 4, record.value);
      return 8;
    default:
      LOG_MAIN << "SendToGame:Unknown msg," << record.id;
      return 0;
  }
}

MessageMapView MapViewOf(const Conductor& conductor) {
  MessageMapView view;
  if (conductor.message_map_) {
    view.data = conductor.message_map_->data();
    view.size = conductor.message_map_->size();
  }
  view.loader_version = conductor.room().loader_version_;
  view.vg = conductor.msg_mutex_vg_.get();
  view.gv = conductor.msg_mutex_gv_.get();
  view.lost = const_cast<bool*>(&conductor.game_half_reader_.map_lost);
  return view;
}

int SendToGameMap(const MessageMapView& map,
                  const std::vector<GameMessageRequest>& records,
                  std::vector<uint8_t>* scratch) {
  if (records.empty())
    return 1;
  if (!MapFits(map)) {
    LOG_MAIN << "SendToGame:no message map";
    return 0;
  }
  if (map.loader_version == 1)
    SendVersion1(map, records, scratch);
  else
    SendRing(map, records, scratch);
  return 0;
}

int ReadGameRecords(const MessageMapView& map,
                    GameHalfReader* reader,
                    const GameRecordHandler& handle) {
  if (!MapFits(map))
    return 0;
  return map.loader_version == 1 ? ReadVersion1(map, reader, handle)
                                 : ReadRing(map, reader, handle);
}

uint64_t MapWindowHandle(const MessageMapView& map) {
  if (!MapFits(map) || map.loader_version < 3)
    return 0;
  uint32_t low = 0, high = 0;
  if (!Get(map, kWindowHandleOffset, &low) || !Get(map, kWindowHandleOffset + 4, &high))
    return 0;
  return (uint64_t{high} << 32) | low;
}

void SetMapWindowHandle(const MessageMapView& map, uint64_t handle) {
  if (!MapFits(map) || map.loader_version < 3)
    return;
  Set(map, kWindowHandleOffset, static_cast<uint32_t>(handle)) &&
      Set(map, kWindowHandleOffset + 4, static_cast<uint32_t>(handle >> 32));
}

bool MapHeartbeat(const MessageMapView& map, uint32_t* tick) {
  if (!MapFits(map) || map.loader_version < 3)
    return false;
  return Get(map, kHeartbeatOffset, tick);
}

void ResetMessageMap(const MessageMapView& map) {
  if (!MapFits(map))
    return;
  if (map.loader_version == 1) {
    // Under the mutexes, so a game writing at this moment is not cut.
    auto take = [](platform::NamedMutex* mutex) {
      if (!mutex)
        return false;
      const platform::WaitResult r = mutex->Wait(kMutexWaitMs);
      return r == platform::WaitResult::kAcquired || r == platform::WaitResult::kAbandoned;
    };
    // A half whose mutex could not be had is left as it is: the game may be
    // writing it right now.
    const bool vg = take(map.vg);
    const bool gv = take(map.gv);
    if (vg)
      Set(map, kV1AgentUsed, 0u);
    if (gv)
      Set(map, kV1GameUsed, 0u);
    if (gv)
      map.gv->Release();
    if (vg)
      map.vg->Release();
  } else if (map.loader_version == 2) {
    for (uint32_t offset : {0u, 4u, 8200u, 8204u})
      if (!Set(map, offset, 0u))
        break;
  }
}

}  // namespace vesk::gamelink

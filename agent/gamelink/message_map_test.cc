#include "agent/gamelink/message_map.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/gamelink/gamelink_test_support.h"
#include "agent/media/main_log_capture.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_memory.h"

#include <unistd.h>

namespace vesk::gamelink {
namespace {

using test::AgentRecord;
using test::GameRecord;

void SetWord(std::vector<uint8_t>& map, uint32_t at, uint32_t value) {
  std::memcpy(map.data() + at, &value, 4);
}
uint32_t GetWord(const std::vector<uint8_t>& map, uint32_t at) {
  uint32_t value;
  std::memcpy(&value, map.data() + at, 4);
  return value;
}

// A text record (form B, id 0x1001) whose ring frame is `frame` bytes.
GameMessageRequest TextOfFrame(uint32_t frame) {
  return test::Req(0x1001, 0, std::string(frame - 17, 'x'));
}

struct MapFixture {
  explicit MapFixture(int32_t version) : bytes(MessageMapSize(version)) {
    view = {bytes.data(), static_cast<uint32_t>(bytes.size()), version, nullptr, nullptr};
  }
  std::vector<uint8_t> bytes;
  MessageMapView view;
  std::vector<uint8_t> scratch;
  GameHalfReader reader;
};

TEST(MessageMapTest, RecordFormsAndSizes) {
  struct Case {
    GameMessageRequest record;
    std::vector<uint32_t> words;  // the serialised record as u32 words (texts excluded)
    uint32_t size;
  } cases[] = {
      {test::Req(0x101), {0x101}, 4},
      {test::Req(0x10072), {0x10072}, 4},
      {test::Req(0x10065, 1, std::string("character_name")), {0x10065, 1, 15}, 27},
      {test::Req(0x1001, 0, std::string()), {0x1001, 0, 0}, 12},
      {test::Req(0x1101, 3, std::nullopt), {0x1101, 3, 0}, 12},
      {test::Req(0x2201, 1, std::nullopt, 0x00100020), {0x2201, 1, 0x00100020}, 12},
      {test::Req(0x220A, 0xFF880000u, std::nullopt, 7), {0x220A, 0xFF880000u, 7}, 12},
      {test::Req(0x1006F, 9, std::nullopt, 5), {0x1006F, 5}, 8},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(GameMessageSize(c.record), c.size) << c.record.id;
    std::vector<uint8_t> out(c.size);
    ASSERT_EQ(WriteGameMessage(out.data(), c.record), c.size);
    for (size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(GetWord(out, 4 * i), c.words[i]) << c.record.id << " word " << i;
    if (c.size > 12) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + 12)), *c.record.text);
    }
  }
  EXPECT_EQ(GameMessageSize(test::Req(0x2209)), 12u);
  EXPECT_EQ(GameMessageSize(test::Req(0x220B)), 0u);
  EXPECT_EQ(GameMessageSize(test::Req(0x3001)), 0u);
}

TEST(MessageMapTest, RingWriterFreeSpaceAndWrap) {
  test::MainLogCapture log;
  struct Case {
    uint32_t read, write, frame;
    bool fits;
    uint32_t write_after;
  } cases[] = {
      {0, 8000, 191, true, 8191},  // leaves the ring full
      {0, 8000, 192, false, 8000},
      {100, 8000, 291, true, 99},  // 192 bytes at the end, 99 at the start
      {100, 8000, 292, false, 8000},
      {5, 5, 8191, false, 5},  // more than the longest frame of version 2
      {5, 5, 4096, true, 5 + 4096},
  };
  for (const Case& c : cases) {
    MapFixture map(2);
    SetWord(map.bytes, 0, c.write);
    SetWord(map.bytes, 4, c.read);
    SendToGameMap(map.view, {TextOfFrame(c.frame)}, &map.scratch);
    EXPECT_EQ(GetWord(map.bytes, 0), c.write_after) << c.read << "/" << c.write << "/" << c.frame;
    if (c.fits) {
      SetWord(map.bytes, 4, c.write);  // what was pending before is read
      auto records = test::GameRingRead(map.bytes.data(), 8, 8192);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].text, std::string(c.frame - 17, 'x'));
    }
  }
  EXPECT_EQ(log.Count("SendToGame:Msg queue full,4097"), 2);
  EXPECT_EQ(log.Count("SendToGame:Msg too large,4097,8191"), 1);
}

TEST(MessageMapTest, RingWriterRecordsArriveInOrderAcrossTheEnd) {
  MapFixture map(3);
  SetWord(map.bytes, 0, 65534);  // the length word of the first frame is split 2 + 2
  SetWord(map.bytes, 4, 65534);
  SendToGameMap(map.view,
                {test::Req(0x2201, 1, std::nullopt, 0x00640032),
                 test::Req(0x7777),  // unknown: skipped alone in a ring
                 test::Req(0x10065, 2, std::string("game_exp")), test::Req(0x10070)},
                &map.scratch);
  EXPECT_EQ(test::GameRingRead(map.bytes.data(), 8, 65536),
            (std::vector<AgentRecord>{AgentRecord{0x2201, 1, 0x00640032, ""},
                                      AgentRecord{0x10065, 2, 9, "game_exp"},
                                      AgentRecord{0x10070, 0, 0, ""}}));
}

TEST(MessageMapTest, RingWriterRefusesOffsetsOutsideTheRing) {
  test::MainLogCapture log;
  for (auto [w, r] : {std::pair<uint32_t, uint32_t>{8192, 0}, {0, 0xFFFFFFFF}}) {
    MapFixture map(2);
    std::vector<uint8_t> before = map.bytes;
    SetWord(map.bytes, 0, w);
    SetWord(map.bytes, 4, r);
    SetWord(before, 0, w);
    SetWord(before, 4, r);
    SendToGameMap(map.view, {test::Req(0x2201, 1, std::nullopt, 1)}, &map.scratch);
    EXPECT_EQ(map.bytes, before);  // nothing written anywhere
  }
  EXPECT_EQ(log.Count("SendToGame:Msg queue full,8705"), 2);
}

TEST(MessageMapTest, VersionOneWriterUnderItsMutex) {
  test::MainLogCapture log;
  auto vg = platform::NamedMutex::Create("v1test_MUTEX_VG", nullptr);
  ASSERT_TRUE(vg);
  MapFixture map(1);
  map.view.vg = vg.get();
  // 8192 bytes: the third 12-byte record does not fit after 8172 used.
  SetWord(map.bytes, kV1AgentUsed, 8172);
  SendToGameMap(map.view,
                {test::Req(0x2201, 1, std::nullopt, 5), test::Req(0x10070),
                 test::Req(0x2202, 0, std::nullopt, 6)},
                &map.scratch);
  EXPECT_EQ(GetWord(map.bytes, kV1AgentUsed), 8172u + 12 + 4);
  EXPECT_EQ(GetWord(map.bytes, kV1AgentData + 8172), 0x2201u);
  EXPECT_EQ(GetWord(map.bytes, kV1AgentData + 8184), 0x10070u);
  EXPECT_EQ(log.Count("SendToGame:Msg queue full"), 1);
  EXPECT_EQ(vg->Wait(0), platform::WaitResult::kAcquired);  // released again
  vg->Release();

  // A used count the game made up: refused, never added to.
  for (uint32_t used : {0xFFFFFFF0u, 9000u}) {
    MapFixture bad(1);
    bad.view.vg = vg.get();
    SetWord(bad.bytes, kV1AgentUsed, used);
    std::vector<uint8_t> before = bad.bytes;
    SendToGameMap(bad.view, {test::Req(0x2201, 1, std::nullopt, 5)}, &bad.scratch);
    EXPECT_EQ(bad.bytes, before);
  }
}

// The size of the record at `bytes` as a game client writes it: an id with
// two words (0x3001) or an id alone (0x5001 and the rest).
uint32_t RecordSize(const uint8_t* bytes) {
  uint32_t id = 0;
  std::memcpy(&id, bytes, 4);
  return id == 0x3001 ? 12 : 4;
}

std::vector<std::vector<uint8_t>> ReadAll(MapFixture& map) {
  std::vector<std::vector<uint8_t>> records;
  ReadGameRecords(map.view, &map.reader,
                  [&](const uint8_t* bytes, uint32_t size, uint32_t* cursor) {
                    // Version 1 hands the whole half over: take one record, or
                    // refuse (to the end) one that does not fit, as the handler does.
                    uint32_t take = size - *cursor;
                    if (map.view.loader_version == 1) {
                      take = RecordSize(bytes + *cursor);
                      if (take > size - *cursor) {
                        *cursor = size;
                        return;
                      }
                    }
                    records.emplace_back(bytes + *cursor, bytes + *cursor + take);
                    *cursor += take;
                  });
  return records;
}

TEST(MessageMapTest, RingReaderTakesFramesAcrossTheEnd) {
  MapFixture map(2);
  const auto ga = GameToAgentRing(2);
  SetWord(map.bytes, ga.write_offset, 8190);
  SetWord(map.bytes, ga.read_offset, 8190);
  const auto first = GameRecord(0x5001).bytes;
  const auto second = GameRecord(0x10066).U32(0).Text("server one").bytes;
  ASSERT_TRUE(
      test::GameRingWrite(map.bytes.data(), ga.write_offset, ga.read_offset, ga.data, 8192, first));
  ASSERT_TRUE(test::GameRingWrite(map.bytes.data(), ga.write_offset, ga.read_offset, ga.data, 8192,
                                  second));
  EXPECT_EQ(ReadAll(map), (std::vector<std::vector<uint8_t>>{first, second}));
  EXPECT_EQ(GetWord(map.bytes, ga.read_offset), GetWord(map.bytes, ga.write_offset));
}

TEST(MessageMapTest, RingReaderRefusesGarbageOnceAndEmptiesTheRing) {
  struct Case {
    const char* name;
    int32_t version;
    uint32_t write, read;  // offsets after the frame is in place
    uint32_t length;       // frame length word at the read offset
    const char* line;
  } cases[] = {
      {"length 0", 2, 100, 0, 0, "GV:54,length:0"},
      {"length 3", 2, 100, 0, 3, "GV:54,length:3"},
      {"length 4097", 2, 5000, 0, 4097, "GV:54,length:4097"},
      {"length 0xFFFFFFFF", 3, 100, 0, 0xFFFFFFFF, "GV:75,length:4294967295"},
      {"short pending", 2, 100, 0, 200, "GV:61,length:200,pending:100"},
      {"wrapped, 2 pending", 2, 1, 8191, 0, "GV:15,pending:2"},
      {"2 pending", 4, 2, 0, 0, "GV:65,pending:2"},
      {"write outside", 2, 9000, 0, 8, "GV:5,offsets w:9000,r:0"},
      {"read outside", 3, 10, 70000, 8, "GV:26,offsets w:10,r:70000"},
  };
  for (const Case& c : cases) {
    test::MainLogCapture log;
    MapFixture map(c.version);
    const auto ga = GameToAgentRing(c.version);
    SetWord(map.bytes, ga.write_offset, c.write);
    SetWord(map.bytes, ga.read_offset, c.read);
    if (c.read + 4 <= ga.size)
      SetWord(map.bytes, ga.data + c.read, c.length);
    EXPECT_TRUE(ReadAll(map).empty()) << c.name;
    ReadAll(map);  // the same garbage again: not logged twice
    EXPECT_EQ(log.Count(c.line), 1) << c.name << "\n" << log.Text();
    if (c.write < ga.size) {
      EXPECT_EQ(GetWord(map.bytes, ga.read_offset), c.write) << c.name;
    }
  }
}

TEST(MessageMapTest, RingReaderSkipsAnEmptyFrame) {
  MapFixture map(2);
  const auto ga = GameToAgentRing(2);
  ASSERT_TRUE(
      test::GameRingWrite(map.bytes.data(), ga.write_offset, ga.read_offset, ga.data, 8192, {}));
  ASSERT_TRUE(test::GameRingWrite(map.bytes.data(), ga.write_offset, ga.read_offset, ga.data, 8192,
                                  GameRecord(0x5002).bytes));
  EXPECT_EQ(ReadAll(map), (std::vector<std::vector<uint8_t>>{GameRecord(0x5002).bytes}));
}

TEST(MessageMapTest, VersionOneReaderCopiesOutAndEmptiesTheHalf) {
  test::MainLogCapture log;
  auto gv = platform::NamedMutex::Create("v1test_MUTEX_GV", nullptr);
  ASSERT_TRUE(gv);
  const auto two_words = GameRecord(0x3001).U32(1).U32(2).bytes;
  const auto keyboard = GameRecord(0x5001).bytes;  // "show keyboard": an id alone
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> records;
    uint32_t used;  // the game's used count
    size_t handed;
    int size_errors;
  } cases[] = {
      {"two records", {two_words, two_words}, 24, 2, 0},
      {"a 4-byte record last", {two_words, keyboard}, 16, 2, 0},
      {"4-byte records only", {keyboard, keyboard, keyboard}, 12, 3, 0},
      {"a cut record goes to the handler", {two_words, two_words}, 20, 1, 0},
      {"fewer bytes than an id", {two_words, two_words}, 26, 2, 1},
      {"used past the half", {two_words}, 9000, 0, 1},
      {"used wrapping", {two_words}, 0xFFFFFFF0u, 0, 1},
  };
  int size_errors = 0;
  for (const Case& c : cases) {
    MapFixture map(1);
    map.view.gv = gv.get();
    SetWord(map.bytes, kV1GameUsed, c.used);
    uint32_t at = 0;
    for (const auto& record : c.records) {
      std::memcpy(map.bytes.data() + kV1GameData + at, record.data(), record.size());
      at += static_cast<uint32_t>(record.size());
    }
    EXPECT_EQ(ReadAll(map).size(), c.handed) << c.name;
    EXPECT_EQ(GetWord(map.bytes, kV1GameUsed), 0u) << c.name;
    size_errors += c.size_errors;
    EXPECT_EQ(log.Count("MSG_SIZE_ERROR"), size_errors) << c.name;
  }
}

// A game that writes as fast as it can holds no pass for long: each takes a
// bounded share and leaves the rest, which the next passes take in order.
TEST(MessageMapTest, RingReaderPassesAreBoundedWhileTheGameKeepsWriting) {
  for (int32_t version : {2, 3}) {
    MapFixture map(version);
    const auto ga = GameToAgentRing(version);
    const auto record = GameRecord(0x5001).bytes;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    std::thread game([&] {
      // Offsets as the game's writer sees them (release and acquire).
      while (!stop.load()) {
        uint32_t w = __atomic_load_n(
            reinterpret_cast<uint32_t*>(map.bytes.data() + ga.write_offset), __ATOMIC_ACQUIRE);
        const uint32_t r = __atomic_load_n(
            reinterpret_cast<uint32_t*>(map.bytes.data() + ga.read_offset), __ATOMIC_ACQUIRE);
        if ((r + ga.size - w - 1) % ga.size < 8)
          continue;  // full
        const uint8_t bytes[8] = {8, 0, 0, 0, record[0], record[1], record[2], record[3]};
        for (uint8_t b : bytes) {
          map.bytes[ga.data + w] = b;
          w = (w + 1) % ga.size;
        }
        __atomic_store_n(reinterpret_cast<uint32_t*>(map.bytes.data() + ga.write_offset), w,
                         __ATOMIC_RELEASE);
        ++written;
      }
    });
    while (written.load() < kMaxRecordsPerPass)  // the ring holds more
      std::this_thread::yield();
    uint64_t taken = 0;
    for (int pass = 0; pass < 20; ++pass) {
      const int handed =
          ReadGameRecords(map.view, &map.reader,
                          [](const uint8_t*, uint32_t size, uint32_t* cursor) { *cursor = size; });
      EXPECT_LE(handed, kMaxRecordsPerPass) << version;
      taken += static_cast<uint64_t>(handed);
    }
    stop = true;
    game.join();
    EXPECT_GE(taken, uint64_t{kMaxRecordsPerPass});
    EXPECT_LE(taken, written.load());
    // What is left is whole: the passes that follow take it all.
    while (ReadGameRecords(map.view, &map.reader,
                           [&](const uint8_t* bytes, uint32_t size, uint32_t* cursor) {
                             EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), record);
                             *cursor = size;
                           }) > 0) {
    }
    EXPECT_EQ(GetWord(map.bytes, ga.read_offset), GetWord(map.bytes, ga.write_offset));
  }
}

// The reset of a version 1 map leaves a half alone whose mutex the game
// holds (it may be writing it).
TEST(MessageMapTest, VersionOneResetOnlyUnderTheMutexes) {
  test::MainLogCapture log;
  auto vg = platform::NamedMutex::Create("reset_MUTEX_VG", nullptr);
  auto gv = platform::NamedMutex::Create("reset_MUTEX_GV", nullptr);
  ASSERT_TRUE(vg && gv);
  MapFixture map(1);
  map.view.vg = vg.get();
  map.view.gv = gv.get();
  SetWord(map.bytes, kV1AgentUsed, 40);
  SetWord(map.bytes, kV1GameUsed, 24);
  std::atomic<bool> held{false}, done{false};
  std::thread game([&] {
    ASSERT_EQ(gv->Wait(500), platform::WaitResult::kAcquired);
    held = true;
    while (!done)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gv->Release();
  });
  while (!held)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ResetMessageMap(map.view);
  done = true;
  game.join();
  EXPECT_EQ(GetWord(map.bytes, kV1AgentUsed), 0u);
  EXPECT_EQ(GetWord(map.bytes, kV1GameUsed), 24u);
}

// A mutex of a version 1 map cut short by the game: the map counts as lost
// (logged once) and is not touched again.
TEST(MessageMapTest, AVersionOneMutexTheGameMakesSmallerLosesTheMap) {
  test::MainLogCapture log;
  const std::string name = "lost_" + std::to_string(getpid()) + "_MUTEX_GV";
  auto gv = platform::NamedMutex::Create(name, nullptr);
  ASSERT_TRUE(gv);
  bool lost = false;
  MapFixture map(1);
  map.view.gv = gv.get();
  map.view.lost = &lost;
  SetWord(map.bytes, kV1GameUsed, 12);
  const std::string path =
      platform::SharedMemoryFolder() + platform::ObjectNameFor(name) + ".mutex";
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_TRUE(ReadAll(map).empty());
  EXPECT_TRUE(lost);
  EXPECT_TRUE(ReadAll(map).empty());
  EXPECT_EQ(log.Count("MUTEX_FAILED"), 1);
  EXPECT_EQ(log.Count("a mutex of its message map smaller"), 1);
}

TEST(MessageMapTest, MapsSmallerThanTheirVersionAreNeverTouched) {
  test::MainLogCapture log;
  std::vector<uint8_t> small(4096, 0xAB);
  const std::vector<uint8_t> before = small;
  for (int32_t version : {1, 2, 3, 4}) {
    MessageMapView view{small.data(), 4096, version, nullptr, nullptr};
    std::vector<uint8_t> scratch;
    GameHalfReader reader;
    SendToGameMap(view, {test::Req(0x2201, 1, std::nullopt, 1)}, &scratch);
    EXPECT_EQ(ReadGameRecords(view, &reader, [](const uint8_t*, uint32_t, uint32_t*) {}), 0);
    EXPECT_EQ(MapWindowHandle(view), 0u);
    uint32_t tick = 0;
    EXPECT_FALSE(MapHeartbeat(view, &tick));
  }
  EXPECT_EQ(small, before);
}

TEST(MessageMapTest, AMapTheGameMakesSmallerIsLeftAlone) {
  test::MainLogCapture log;
  bool existed = false;
  auto memory = platform::SharedMemory::Create("shrink_test_MSG", MessageMapSize(3), &existed);
  ASSERT_TRUE(memory);
  bool lost = false;
  MessageMapView view{memory->data(), memory->size(), 3, nullptr, nullptr, &lost};
  std::vector<uint8_t> scratch;
  GameHalfReader reader;
  SendToGameMap(view, {test::Req(0x2201, 1, std::nullopt, 1)}, &scratch);
  EXPECT_FALSE(lost);
  // The game cuts the object to one page: everything past it is gone.
  const std::string path =
      platform::SharedMemoryFolder() + platform::ObjectNameFor("shrink_test_MSG");
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  uint32_t tick = 0;
  EXPECT_FALSE(MapHeartbeat(view, &tick));
  EXPECT_TRUE(lost);
  SendToGameMap(view, {test::Req(0x2201, 1, std::nullopt, 1)}, &scratch);
  EXPECT_EQ(ReadGameRecords(view, &reader, [](const uint8_t*, uint32_t, uint32_t*) {}), 0);
  EXPECT_EQ(MapWindowHandle(view), 0u);
  EXPECT_EQ(log.Count("made its message map smaller"), 1);
}

}  // namespace
}  // namespace vesk::gamelink

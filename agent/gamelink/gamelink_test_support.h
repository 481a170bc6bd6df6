#pragma once

// Test doubles of the game link: a signaling client that records what the
// game link sends, and the game client's side of a message map written the
// way a game client writes it (its own ring writer and record builders,
// independent of the agent's code).

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/conductor/game_link.h"
#include "agent/gamelink/game_link_client.h"
#include "platform/shm/shared_memory.h"

namespace vesk::test {

// The shared-memory namespace of the test binary made private to this run:
// the same test may run at the same time from another build of the tree,
// and games (child processes) inherit it. Set before main, once per binary.
inline const bool kPrivateShmNamespace = [] {
  const char* base = std::getenv("VESK_SHM_NAMESPACE");
  const std::string name = std::string(base ? base : "gamelink") + "_" + std::to_string(getpid());
  setenv("VESK_SHM_NAMESPACE", name.c_str(), 1);
  // The run's folder goes with it (when nothing is left in it).
  std::atexit([] {
    platform::SweepUnheldObjects();  // left by a game that was killed
    rmdir(platform::SharedMemoryFolder().c_str());
  });
  return true;
}();

class RecordingGameLinkClient : public GameLinkClient {
 public:
  struct Sent {
    std::string what;  // operation name
    std::string a, b, c;
    int64_t n = 0;
  };
  void Add(const std::string& what,
           const std::string& a = "",
           const std::string& b = "",
           const std::string& c = "",
           int64_t n = 0) {
    sent.push_back(Sent{what, a, b, c, n});
  }
  void SendToPeer(const std::string& command,
                  const std::string& json,
                  const std::string& room) override {
    Add("SendToPeer", command, json, room);
  }
  void SendSetLogData(int32_t log_type,
                      const std::string& client_id,
                      const std::string& play_app_id,
                      const std::string& room_id,
                      const std::string& data) override {
    Add("SendSetLogData", play_app_id, data, client_id + "|" + room_id, log_type);
  }
  void SendViewerCount(const std::string& group) override { Add("SendViewerCount", group); }
  void SendStatsLog(Conductor*) override {}
  int32_t state() const override { return client_state; }
  void SendUpdateRoom(uint32_t pid) override { Add("SendUpdateRoom", "", "", "", pid); }
  void SendRequestPush(const std::string& play_app_id,
                       const std::string& game_client_id,
                       uint32_t category,
                       const std::string& title,
                       const std::string& body) override {
    Add("SendRequestPush", play_app_id + "|" + game_client_id, title, body, category);
  }
  void SendToRoomDataChannel(const std::string& group, const std::string& text) override {
    Add("SendToRoomDataChannel", group, text);
  }
  void SendAgentInfo(const std::string& email,
                     const std::u16string&,
                     int32_t type,
                     int32_t proxy_status,
                     const std::string& key,
                     const std::string&) override {
    Add("SendAgentInfo", key, email, "", proxy_status * 100 + type);
  }
  void SendRequest(const std::string& service,
                   const std::string& command,
                   const std::string& body,
                   int32_t context,
                   bool) override {
    Add("SendRequest", service, command, body, context);
  }
  std::string user_id() const override { return user; }
  std::string device_alias() const override { return alias; }
  int32_t user_type() const override { return 0; }

  // The texts of the sends named `what`, in order (field b, else a).
  std::vector<std::string> Texts(const std::string& what) const {
    std::vector<std::string> texts;
    for (const Sent& s : sent)
      if (s.what == what)
        texts.push_back(s.b.empty() ? s.a : s.b);
    return texts;
  }
  int Count(const std::string& what) const {
    int n = 0;
    for (const Sent& s : sent)
      n += s.what == what;
    return n;
  }

  std::vector<Sent> sent;
  int32_t client_state = STATE_CONNECTED;
  std::string user = "gateway-user";
  std::string alias = "Phone";
};

// A record for SendToGame: id, value a, text, value b.
inline GameMessageRequest Req(uint32_t id,
                              uint32_t a = 0,
                              std::optional<std::string> text = std::nullopt,
                              uint32_t b = 0) {
  return GameMessageRequest{id, a, std::move(text), b};
}

// A record the way a game client builds it.
class GameRecord {
 public:
  explicit GameRecord(uint32_t id) { U32(id); }
  GameRecord& U32(uint32_t v) {
    const size_t at = bytes.size();
    bytes.resize(at + 4);
    std::memcpy(bytes.data() + at, &v, 4);
    return *this;
  }
  GameRecord& Text(const std::string& text) {
    if (text.empty())
      return U32(0);
    U32(static_cast<uint32_t>(text.size() + 1));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return *this;
  }
  GameRecord& Raw(const std::vector<uint8_t>& raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
  }
  std::vector<uint8_t> bytes;
};

// The game's writer of a game-to-agent ring: frames {u32 length + 4; record}
// wrapping byte-wise.
inline bool GameRingWrite(uint8_t* map,
                          uint32_t write_at,
                          uint32_t read_at,
                          uint32_t data_at,
                          uint32_t size,
                          const std::vector<uint8_t>& record) {
  uint32_t w, r;
  std::memcpy(&w, map + write_at, 4);
  std::memcpy(&r, map + read_at, 4);
  const uint32_t frame = static_cast<uint32_t>(record.size()) + 4;
  const uint32_t free = (r + size - w - 1) % size;
  if (frame > free)
    return false;
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &frame, 4);
  bytes.insert(bytes.end(), record.begin(), record.end());
  for (uint8_t b : bytes) {
    map[data_at + w] = b;
    w = (w + 1) % size;
  }
  std::memcpy(map + write_at, &w, 4);
  return true;
}

// Reads the agent-to-game records of a ring the way a game client does:
// (id, a, b) of each frame, b 0 for forms without it; texts go to `texts`.
struct AgentRecord {
  uint32_t id = 0, a = 0, b = 0;
  std::string text;
  bool operator==(const AgentRecord&) const = default;
};
inline std::vector<AgentRecord> GameRingRead(uint8_t* map, uint32_t data_at, uint32_t size) {
  std::vector<AgentRecord> records;
  uint32_t w, r;
  std::memcpy(&w, map + 0, 4);
  std::memcpy(&r, map + 4, 4);
  auto byte_at = [&](uint32_t i) { return map[data_at + (r + i) % size]; };
  auto u32_at = [&](uint32_t i) {
    return uint32_t{byte_at(i)} | uint32_t{byte_at(i + 1)} << 8 | uint32_t{byte_at(i + 2)} << 16 |
           uint32_t{byte_at(i + 3)} << 24;
  };
  while (r != w) {
    const uint32_t frame = u32_at(0);
    if (frame < 4)
      break;
    AgentRecord rec;
    rec.id = u32_at(4);
    if (frame >= 12)
      rec.a = u32_at(8);
    if (frame >= 16)
      rec.b = u32_at(12);
    if (frame > 16)
      for (uint32_t i = 16; i + 1 < frame; ++i)
        rec.text.push_back(static_cast<char>(byte_at(i)));
    records.push_back(rec);
    r = (r + frame) % size;
  }
  std::memcpy(map + 4, &r, 4);
  return records;
}

}  // namespace vesk::test

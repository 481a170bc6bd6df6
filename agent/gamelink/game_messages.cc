#include "agent/gamelink/game_messages.h"

#include <json/value.h>
#include <json/writer.h>

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/game_link_client.h"
#include "common/src/config_values.h"
#include "common/src/game_key.h"
#include "common/src/logger.h"
#include "platform/base/strconv.h"

namespace vesk::gamelink {

namespace {

// Longest name kept of a game whose texts are in its code page, and that
// code page (the Korean titles').
constexpr size_t kMaxConvertedName = 255;
constexpr char kGameCodePage[] = "CP949";

// A text in a code page as UTF-8; a byte that begins no character of the
// code page (or a character cut at the end) becomes U+FFFD.
std::string CodePageToUtf8(std::string_view text, const char* code_page) {
  iconv_t converter = iconv_open("UTF-8", code_page);
  if (converter == reinterpret_cast<iconv_t>(-1))
    return platform::ToValidUtf8(text);
  std::string out;
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char buffer[256];
  while (in_left > 0) {
    char* to = buffer;
    size_t to_left = sizeof(buffer);
    const size_t result = iconv(converter, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<size_t>(to - buffer));
    if (result == static_cast<size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(converter);
  return out;
}

// Bounds-checked reading of one record.
class RecordReader {
 public:
  RecordReader(const uint8_t* bytes, uint32_t size, uint32_t at)
      : bytes_(bytes), size_(size), at_(at) {}
  bool U32(uint32_t* value) {
    if (size_ - at_ < 4)
      return Fail("u32");
    std::memcpy(value, bytes_ + at_, 4);
    at_ += 4;
    return true;
  }
  // {u32 len; len bytes with the NUL last}; len 0 is the empty text.
  bool Text(std::string* text) {
    uint32_t length = 0;
    if (!U32(&length))
      return false;
    if (length == 0) {
      text->clear();
      return true;
    }
    if (length > size_ - at_)
      return Fail("text length " + std::to_string(length));
    if (bytes_[at_ + length - 1] != 0)
      return Fail("text without its end");
    const char* start = reinterpret_cast<const char*>(bytes_ + at_);
    text->assign(start, strnlen(start, length));
    at_ += length;
    return true;
  }
  // A count of entries of at least `min_entry` bytes each that the record
  // can still hold.
  bool Count(uint32_t* count, uint32_t min_entry) {
    if (!U32(count))
      return false;
    if (*count > (size_ - at_) / min_entry)
      return Fail("count " + std::to_string(*count));
    return true;
  }
  uint32_t at() const { return at_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& what) {
    if (error_.empty())
      error_ = what;
    return false;
  }
  const uint8_t* bytes_;
  uint32_t size_;
  uint32_t at_;
  std::string error_;
};

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

void SendToViewers(GameLinkClient* client, Conductor* conductor, const std::string& text) {
  // A room without a group id has no group to share with.
  if (Settings().support_multi_room && client && !conductor->room().room_group_id_.empty())
    client->SendToRoomDataChannel(conductor->room().room_group_id_, text);
  else
    conductor->SendDataChannelMessage(text);
}

void SetName(GameLinkClient* client, Conductor* conductor, uint32_t kind, const std::string& raw) {
  if (kind > 1)
    return;
  std::string name =
      GameTypeFromKey(conductor->room().game_key_) == EGT_K2
          ? platform::ToValidUtf8(CodePageToUtf8(raw, kGameCodePage), kMaxConvertedName)
          : platform::ToValidUtf8(raw);
  if (name.empty())
    name = " ";
  std::string& stored = conductor->character_texts_[kind];
  if (stored == name)
    return;
  stored = name;
  if (client)
    client->SendUpdateRoom(conductor->room().game_pid_);
}

// The character value a key of a 0x10068 record sets for a game type; -1 when
// the game type has no such key.
int ValueOf(GameType type, const std::string& key) {
  struct Entry {
    const char* key;
    int value;
  };
  static constexpr Entry kK1[] = {{"earned_exp", Conductor::kExp},
                                  {"kill_cnt", Conductor::kKill},
                                  {"earned_adn", Conductor::kMoney}};
  static constexpr Entry kK2[] = {{"earned_exp", Conductor::kExp},
                                  {"item_cnt", Conductor::kItem},
                                  {"earned_adn", Conductor::kMoney}};
  static constexpr Entry kTs[] = {{"earned_exp", Conductor::kExp},
                                  {"location", Conductor::kLocation},
                                  {"earned_adn", Conductor::kMoney}};
  static constexpr Entry kMrrw[] = {{"earned_exp", Conductor::kExp},
                                    {"kill_cnt", Conductor::kKill},
                                    {"item_cnt", Conductor::kItem}};
  static constexpr Entry kKorr[] = {
      {"level", Conductor::kLevel}, {"exp", Conductor::kExp}, {"align", Conductor::kAlign}};
  const Entry* table = nullptr;
  switch (type) {
    case EGT_K1:
      table = kK1;
      break;
    case EGT_K2:
      table = kK2;
      break;
    case EGT_TS:
    case EGT_QL:
      table = kTs;
      break;
    case EGT_MRRW:
      table = kMrrw;
      break;
    case EGT_KORRCLASSIC:
      table = kKorr;
      break;
    default:
      return -1;
  }
  for (int i = 0; i < 3; ++i)
    if (key == table[i].key)
      return table[i].value;
  return -1;
}

void SetValue(Conductor* conductor,
              const std::vector<std::shared_ptr<Conductor>>& conductors,
              const std::string& key,
              const std::string& value) {
  const GameType type = GameTypeFromKey(conductor->room().game_key_);
  if (type == EGT_TS || type == EGT_QL)
    conductor->character_values_[Conductor::kState] = "0";
  const int index = ValueOf(type, key);
  if (index < 0)
    return;
  conductor->character_values_[index] = "0";
  if (value.empty())
    return;
  const std::string text = platform::ToValidUtf8(value);
  const std::string& group = conductor->room().room_group_id_;
  if (!Settings().support_multi_room || group.empty()) {
    conductor->character_values_[index] = text;
    return;
  }
  for (const auto& other : conductors)
    if (other && other->room().room_group_id_ == group)
      other->character_values_[index] = text;
  conductor->character_values_[index] = text;
}

const char* KeyboardText(uint32_t id, GameType type) {
  switch (id) {
    case 0x5001:
      return R"({"command":"KeyboardShow", "type":"0", "value":"1"})";
    case 0x5002:
      return R"({"command":"KeyboardShow", "type":"0", "value":"0"})";
    case 0x5003:
      return type == EGT_KORRCLASSIC ? R"({"command":"KeyboardShow", "type":"3", "value":"1"})"
                                     : R"({"command":"KeyboardShow", "type":"1", "value":"1"})";
    case 0x5004:
      return type == EGT_KORRCLASSIC ? R"({"command":"KeyboardShow", "type":"3", "value":"0"})"
                                     : R"({"command":"KeyboardShow", "type":"1", "value":"0"})";
    case 0x5005:
      return R"({"command":"JoystickShow", "type":"0", "value":"1"})";
    case 0x5006:
      return R"({"command":"JoystickShow", "type":"0", "value":"0"})";
    case 0x5009:
      return R"({"command":"KeyboardShow", "type":"2", "value":"1"})";
    case 0x5010:
      return R"({"command":"KeyboardShow", "type":"2", "value":"0"})";
    default:
      return nullptr;
  }
}

// A channel list (0x1012D) as the viewers' "ChannelInfo"; entries with an
// empty name or filter are left out.
bool SendChannelInfo(GameLinkClient* client, Conductor* conductor, RecordReader& in) {
  std::string t1, t2;
  uint32_t count = 0;
  if (!in.Count(&count, 8))
    return false;
  Json::Value root(Json::objectValue);
  root["command"] = "ChannelInfo";
  root["data"] = Json::Value(Json::arrayValue);
  for (uint32_t i = 0; i < count; ++i) {
    if (!in.Text(&t1) || !in.Text(&t2))
      return false;
    if (t1.empty() || t2.empty())
      continue;
    Json::Value entry;
    entry["name"] = platform::ToValidUtf8(t1);
    entry["filter"] = platform::ToValidUtf8(t2);
    entry["order"] = i;
    root["data"].append(entry);
  }
  SendToViewers(client, conductor, CompactJson(root));
  return true;
}

// Chat lines (0x1012E, or 0x10130 with their time and kind) as the viewers'
// "ChatMsg".
bool SendChatMessages(GameLinkClient* client,
                      Conductor* conductor,
                      RecordReader& in,
                      bool extended) {
  uint32_t a = 0;
  std::string t1, t2;
  if (extended) {
    uint32_t version = 0;
    if (!in.U32(&a) || !in.U32(&version))
      return false;
    if (version != 1) {
      LOG_MAIN << "on VESK_MSG_SEND_MSG_EX invalid version[" << version << "]";
      return true;
    }
  }
  uint32_t count = 0;
  if (!in.Count(&count, extended ? 24 : 16))
    return false;
  Json::Value root(Json::objectValue);
  root["command"] = "ChatMsg";
  root["data"] = Json::Value(Json::arrayValue);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t chat_type = 0, rank = 0;
    std::string chat_time, type_desc;
    if (!in.Text(&t1) || !in.Text(&t2) || !in.U32(&chat_type) || !in.U32(&rank))
      return false;
    if (extended && (!in.Text(&chat_time) || !in.Text(&type_desc)))
      return false;
    Json::Value entry;
    entry["id"] = platform::ToValidUtf8(t1);
    entry["msg"] = platform::ToValidUtf8(t2);
    entry["order"] = i;
    entry["rank"] = rank;
    entry["type"] = chat_type;
    if (extended) {
      entry["chatTime"] = platform::ToValidUtf8(chat_time);
      entry["typeDesc"] = platform::ToValidUtf8(type_desc);
    }
    root["data"].append(entry);
  }
  SendToViewers(client, conductor, CompactJson(root));
  return true;
}

// The chat's colours (0x1012F) as the viewers' "ChatColors".
bool SendChatColors(GameLinkClient* client, Conductor* conductor, RecordReader& in) {
  uint32_t a = 0;
  std::string t1;
  uint32_t version = 0;
  if (!in.U32(&a) || !in.U32(&version))
    return false;
  if (version != 1) {
    LOG_MAIN << "on VESK_MSG_SEND_CHAT_COLORS invalid version[" << version << "]";
    return true;
  }
  uint32_t count = 0;
  if (!in.Count(&count, 8))
    return false;
  Json::Value root(Json::objectValue);
  root["command"] = "ChatColors";
  root["chatColors"] = Json::Value(Json::arrayValue);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t message_type = 0;
    if (!in.U32(&message_type) || !in.Text(&t1))
      return false;
    Json::Value entry;
    entry["messageType"] = message_type;
    entry["color"] = platform::ToValidUtf8(t1);
    root["chatColors"].append(entry);
  }
  SendToViewers(client, conductor, CompactJson(root));
  return true;
}

// Reads the record after its id; false when it does not fit.
bool HandleRecord(GameLinkClient* client,
                  Conductor* conductor,
                  const std::vector<std::shared_ptr<Conductor>>& conductors,
                  uint32_t id,
                  RecordReader& in) {
  const GameType type = GameTypeFromKey(conductor->room().game_key_);
  uint32_t a = 0, b = 0;
  std::string t1, t2;
  if (const char* keyboard = KeyboardText(id, type)) {
    SendToViewers(client, conductor, keyboard);
    return true;
  }
  switch (id) {
    case 0x3001:
      return in.U32(&a) && in.U32(&b);
    case 0x3002:
      return in.U32(&a) && in.Text(&t1);
    case 0x3003:
      return in.Text(&t1) && in.Text(&t2);
    case 0x10066:
      if (!in.U32(&a) || !in.Text(&t1))
        return false;
      SetName(client, conductor, a, t1);
      return true;
    case 0x10068:
      if (!in.Text(&t1) || !in.Text(&t2))
        return false;
      if (t1.empty())
        return true;
      if (t1 == "server_name")
        SetName(client, conductor, 0, t2);
      else if (t1 == "character_name")
        SetName(client, conductor, 1, t2);
      else
        SetValue(conductor, conductors, t1, t2);
      return true;
    case 0x100CA: {
      if (!in.U32(&a) || !in.Text(&t1) || !in.Text(&t2))
        return false;
      if (type == EGT_K2 && (a == 2 || a == 3))
        a = 5 - a;
      if (!t1.empty() && !t2.empty() && client)
        client->SendRequestPush(conductor->room().play_app_id_, conductor->room().game_client_id_,
                                a, platform::ToValidUtf8(t1), platform::ToValidUtf8(t2));
      return true;
    }
    case 0x1012D:
      return SendChannelInfo(client, conductor, in);
    case 0x1012E:
    case 0x10130:
      return SendChatMessages(client, conductor, in, id == 0x10130);
    case 0x1012F:
      return SendChatColors(client, conductor, in);
    default:
      return true;  // unknown ids consume only their id
  }
}

}  // namespace

void HandleGameMessage(GameLinkClient* client,
                       Conductor* conductor,
                       const std::vector<std::shared_ptr<Conductor>>& conductors,
                       const uint8_t* bytes,
                       uint32_t size,
                       uint32_t* cursor) {
  if (*cursor > size || size - *cursor < 4) {
    *cursor = size;
    return;
  }
  uint32_t id = 0;
  std::memcpy(&id, bytes + *cursor, 4);
  RecordReader in(bytes, size, *cursor + 4);
  if (!HandleRecord(client, conductor, conductors, id, in)) {
    LOG_MAIN << "HandleGameMessage: record 0x" << std::hex << id << std::dec
             << " dropped: " << in.error() << " does not fit its " << size - *cursor << " bytes ("
             << conductor->entry_text() << ")";
    *cursor = size;
    return;
  }
  *cursor = in.at();
}

}  // namespace vesk::gamelink

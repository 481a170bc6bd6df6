#include "agent/gamelink/game_messages.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/conductor/conductor.h"
#include "agent/gamelink/gamelink_test_support.h"
#include "agent/media/main_log_capture.h"
#include "common/src/config_values.h"

namespace vesk::gamelink {
namespace {

using test::GameRecord;

class GameMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutableSettingsForStartup().support_multi_room = true;
    for (int i = 0; i < 3; ++i) {
      auto c = Conductor::Create(nullptr, nullptr, nullptr);
      c->room().game_key_ = ECK_K1_HVS_LIVE;
      c->room().game_pid_ = 4242;
      c->room().room_group_id_ = i < 2 ? "group-a" : "group-b";
      c->room().play_app_id_ = "APP";
      c->room().game_client_id_ = "user-key";
      conductors_.push_back(c);
    }
  }
  // Hands `record` to the handler for the first Conductor; returns the cursor.
  uint32_t Handle(const std::vector<uint8_t>& record, Conductor* c = nullptr) {
    uint32_t cursor = 0;
    HandleGameMessage(&client_, c ? c : conductors_[0].get(), conductors_, record.data(),
                      static_cast<uint32_t>(record.size()), &cursor);
    return cursor;
  }
  std::vector<std::string> ViewerTexts() { return client_.Texts("SendToRoomDataChannel"); }

  test::MainLogCapture log_;
  test::RecordingGameLinkClient client_;
  std::vector<std::shared_ptr<Conductor>> conductors_;
};

TEST_F(GameMessagesTest, KeyboardAndJoystickTextsGoToTheRoomGroup) {
  for (uint32_t id : {0x5001u, 0x5004u, 0x5006u, 0x5009u})
    EXPECT_EQ(Handle(GameRecord(id).bytes), 4u);
  conductors_[0]->room().game_key_ = ECK_KORRCLASSIC_HVS_LIVE;
  Handle(GameRecord(0x5003).bytes);
  EXPECT_EQ(ViewerTexts(),
            (std::vector<std::string>{R"({"command":"KeyboardShow", "type":"0", "value":"1"})",
                                      R"({"command":"KeyboardShow", "type":"1", "value":"0"})",
                                      R"({"command":"JoystickShow", "type":"0", "value":"0"})",
                                      R"({"command":"KeyboardShow", "type":"2", "value":"1"})",
                                      R"({"command":"KeyboardShow", "type":"3", "value":"1"})"}));
  EXPECT_EQ(client_.sent[0].a, "group-a");
}

TEST_F(GameMessagesTest, NamesAreStoredAndReportedOnChange) {
  Handle(GameRecord(0x10066).U32(1).Text("").bytes);  // empty: one blank
  EXPECT_EQ(conductors_[0]->character_texts_[Conductor::kCharacterName], " ");
  Handle(GameRecord(0x10066).U32(1).Text("").bytes);  // unchanged: nothing
  Handle(GameRecord(0x10068).Text("server_name").Text("Orion").bytes);
  Handle(GameRecord(0x10066).U32(7).Text("ignored").bytes);
  EXPECT_EQ(conductors_[0]->character_texts_[Conductor::kServerName], "Orion");
  EXPECT_EQ(client_.Count("SendUpdateRoom"), 2);
  EXPECT_EQ(client_.sent[0].n, 4242);
  // A game whose names are in its code page (CP949): converted to UTF-8,
  // bytes that begin no character as U+FFFD, cut on a character's boundary.
  conductors_[0]->room().game_key_ = ECK_K2_HVS_LIVE;
  struct Case {
    std::string raw, stored;
  } cases[] = {
      {"\xC7\xD1\xB1\xDB \xBC\xAD\xB9\xF6", "\xED\x95\x9C\xEA\xB8\x80 \xEC\x84\x9C\xEB\xB2\x84"},
      {"ab\xC7", "ab\xEF\xBF\xBD"},
      {"\xFFx", "\xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) {
    Handle(GameRecord(0x10066).U32(0).Text(c.raw).bytes);
    EXPECT_EQ(conductors_[0]->character_texts_[Conductor::kServerName], c.stored);
  }
  std::string long_name;
  for (int i = 0; i < 100; ++i)
    long_name += "\xC7\xD1";  // 3 bytes each in UTF-8
  Handle(GameRecord(0x10066).U32(0).Text(long_name).bytes);
  EXPECT_EQ(conductors_[0]->character_texts_[Conductor::kServerName].size(), 255u);
}

TEST_F(GameMessagesTest, CharacterValuesByGameTypeAndRoomGroup) {
  Handle(GameRecord(0x10068).Text("earned_exp").Text("1200").bytes);
  EXPECT_EQ(conductors_[1]->character_values_[Conductor::kExp], "1200");  // same group
  EXPECT_EQ(conductors_[2]->character_values_[Conductor::kExp], "");      // other group
  Handle(GameRecord(0x10068).Text("earned_exp").Text("").bytes, conductors_[1].get());
  EXPECT_EQ(conductors_[1]->character_values_[Conductor::kExp], "0");
  EXPECT_EQ(conductors_[0]->character_values_[Conductor::kExp], "1200");
  Handle(GameRecord(0x10068).Text("location").Text("Town").bytes);  // not a K1 key
  EXPECT_EQ(conductors_[0]->character_values_[Conductor::kLocation], "");
  conductors_[2]->room().game_key_ = ECK_TS_HVS_LIVE;
  Handle(GameRecord(0x10068).Text("location").Text("Town").bytes, conductors_[2].get());
  EXPECT_EQ(conductors_[2]->character_values_[Conductor::kLocation], "Town");
  EXPECT_EQ(conductors_[2]->character_values_[Conductor::kState], "0");
  // A room without a group id shares nothing with other rooms without one.
  conductors_[0]->room().room_group_id_.clear();
  conductors_[1]->room().room_group_id_.clear();
  Handle(GameRecord(0x10068).Text("kill_cnt").Text("9").bytes);
  EXPECT_EQ(conductors_[1]->character_values_[Conductor::kKill], "");
}

TEST_F(GameMessagesTest, PushRequestsSwapK2Categories) {
  conductors_[0]->room().game_key_ = ECK_K2_HVS_LIVE;
  Handle(GameRecord(0x100CA).U32(2).Text("Title").Text("Body").bytes);
  Handle(GameRecord(0x100CA).U32(4).Text("").Text("Body").bytes);  // no title: nothing
  ASSERT_EQ(client_.Count("SendRequestPush"), 1);
  EXPECT_EQ(client_.sent[0].n, 3);
  EXPECT_EQ(client_.sent[0].a, "APP|user-key");
}

TEST_F(GameMessagesTest, ChatDocuments) {
  Handle(GameRecord(0x1012E).U32(0).bytes);
  Handle(GameRecord(0x1012E).U32(1).Text("u1").Text("hi \"there\"").U32(2).U32(5).bytes);
  Handle(GameRecord(0x1012D).U32(2).Text("").Text("f").Text("World").Text("all").bytes);
  Handle(GameRecord(0x1012F).U32(0).U32(1).U32(1).U32(7).Text("#FF0000").bytes);
  Handle(GameRecord(0x10130)
             .U32(0)
             .U32(1)
             .U32(1)
             .Text("u2")
             .Text("yo")
             .U32(1)
             .U32(0)
             .Text("12:00")
             .Text("guild")
             .bytes);
  EXPECT_EQ(
      ViewerTexts(),
      (std::vector<std::string>{
          "{\"command\":\"ChatMsg\",\"data\":[]}\n",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): long texts are split
          "{\"command\":\"ChatMsg\",\"data\":[{\"id\":\"u1\",\"msg\":\"hi "
          "\\\"there\\\"\",\"order\":0,"
          "\"rank\":5,\"type\":2}]}\n",
          "{\"command\":\"ChannelInfo\",\"data\":[{\"filter\":\"all\",\"name\":\"World\",\"order\":"
          "1}]}\n",
          "{\"chatColors\":[{\"color\":\"#FF0000\",\"messageType\":7}],\"command\":\"ChatColors\"}"
          "\n",
          "{\"command\":\"ChatMsg\",\"data\":[{\"chatTime\":\"12:00\",\"id\":\"u2\",\"msg\":\"yo\","
          "\"order\":0,\"rank\":0,\"type\":1,\"typeDesc\":\"guild\"}]}\n"}));
}

TEST_F(GameMessagesTest, UnknownVersionsConsumeTheirTwoWords) {
  EXPECT_EQ(Handle(GameRecord(0x1012F).U32(0).U32(2).U32(99).bytes), 12u);
  EXPECT_EQ(Handle(GameRecord(0x10130).U32(0).U32(3).bytes), 12u);
  EXPECT_EQ(log_.Count("on VESK_MSG_SEND_CHAT_COLORS invalid version[2]"), 1);
  EXPECT_EQ(log_.Count("on VESK_MSG_SEND_MSG_EX invalid version[3]"), 1);
  EXPECT_TRUE(ViewerTexts().empty());
  EXPECT_EQ(Handle(GameRecord(0x3001).U32(1).U32(2).bytes), 12u);
  EXPECT_EQ(Handle(GameRecord(0x3003).Text("a").Text("bc").bytes), 4u + 6 + 7);
  EXPECT_EQ(Handle(GameRecord(0x9999).U32(1).bytes), 4u);  // unknown: its id only
}

TEST_F(GameMessagesTest, RecordsThatDoNotFitAreDroppedWholeWithOneLine) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    const char* why;
  } cases[] = {
      {"text longer than the record", GameRecord(0x10066).U32(0).U32(50).Raw({'a', 0}).bytes,
       "text length 50"},
      {"text without its end", GameRecord(0x10066).U32(0).U32(2).Raw({'a', 'b'}).bytes,
       "text without its end"},
      {"count 2^32-1", GameRecord(0x1012E).U32(0xFFFFFFFF).bytes, "count 4294967295"},
      {"count past the record", GameRecord(0x1012D).U32(3).Text("a").Text("b").bytes, "count 3"},
      {"missing word", GameRecord(0x3001).U32(1).bytes, "u32"},
      {"huge text length", GameRecord(0x10068).U32(0xFFFFFFF0).bytes, "text length 4294967280"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Handle(c.record), c.record.size()) << c.name;
    EXPECT_EQ(log_.Count(std::string(c.why) + " does not fit"), 1) << c.name << "\n" << log_.Text();
  }
  EXPECT_TRUE(ViewerTexts().empty());
  EXPECT_EQ(conductors_[0]->character_texts_[0], "");
}

}  // namespace
}  // namespace vesk::gamelink

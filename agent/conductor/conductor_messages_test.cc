#include "agent/conductor/conductor_messages.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Video is bundled: its section in our offer has port 0, the answer's has its
// own port, which must survive the reordering.
constexpr char kOffer[] =
    "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 102 96 97\r\nc=IN IP4 0.0.0.0\r\n";

TEST(RewriteRemoteDescriptionTest, BandwidthLineAndPayloadOrder) {
  const std::string answer =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
      "c=IN IP4 0.0.0.0\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    bool hardware;
    int level;
    int view_type;
    std::string expected;
  } cases[] = {
      {"web level 1", answer, false, 1, 1,
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102\r\nc=IN IP4 0.0.0.0\r\nb=AS:10000\r\na=mid:1\r\n"
       "c=IN IP4 0.0.0.0\r\n"},
      {"phone level 3, hardware order", answer, true, 3, 0,
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 102 96 97\r\nc=IN IP4 0.0.0.0\r\nb=AS:500\r\na=mid:1\r\n"
       "c=IN IP4 0.0.0.0\r\n"},
      {"phone level 2", "m=video 9 P 96\r\nc=IN IP4 0.0.0.0", false, 2, 0,
       "m=video 9 P 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:1500\r\n"},
      {"payload types the answer lacks are left out", "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\n",
       true, 9, 0, "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\n"},
      {"a payload type inside the port is not listed", "m=video 50971 UDP/TLS/RTP/SAVPF 96\r\n",
       true, 9, 0, "m=video 50971 UDP/TLS/RTP/SAVPF 96\r\n"},
      {"no video section: only line feeds", "v=0\r\nm=audio 9 P 111\r\nc=IN IP4 0.0.0.0", false, 1,
       1, "v=0\r\nm=audio 9 P 111\r\nc=IN IP4 0.0.0.0\n"},
      {"quality outside 1 to 3", "m=video 9 P 96\r\nc=IN IP4 0.0.0.0\r\n", false, 4, 1,
       "m=video 9 P 96\r\nc=IN IP4 0.0.0.0\r\n"},
      // A video section whose connection line has a real address: the next
      // section keeps its line.
      {"next section untouched",
       "m=video 9 P 96\r\nc=IN IP4 10.0.0.1\r\nm=application 9 P\r\n"
       "c=IN IP4 0.0.0.0\r\n",
       false, 1, 1,
       "m=video 9 P 96\r\nc=IN IP4 10.0.0.1\r\nm=application 9 P\r\nc=IN IP4 0.0.0.0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteDescriptionRewrite rewrite;
    rewrite.hardware_wanted = c.hardware;
    rewrite.offer_sdp = kOffer;
    rewrite.resolution_level = c.level;
    rewrite.view_type = c.view_type;
    std::vector<std::string> log;
    EXPECT_EQ(RewriteRemoteDescription(c.sdp, rewrite, &log), c.expected);
  }
  RemoteDescriptionRewrite rewrite;
  rewrite.resolution_level = 1;
  std::vector<std::string> log;
  RewriteRemoteDescription(answer, rewrite, &log);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "Video Quality onRTCMsg : changed to video-quality 1. value = c=IN IP4 "
            "0.0.0.0\r\nb=AS:4500\r");
}

TEST(ParseIceServersTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> urls;
    std::string user;
    std::string password;
  } cases[] = {
      {R"([{"urls":["stun:127.0.0.1:3478","turn:127.0.0.1:3478"],"user_name":"u:1","credential":12345}])",
       true,
       {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478"},
       "u:1",
       "12345"},
      {R"({"urls":["stun:127.0.0.1"]})", true, {}, "", ""},
      {R"([{"urls":"stun:127.0.0.1"}, 5, "x"])", true, {}, "", ""},
      {"[]", true, {}, "", ""},
      {"[{\"urls\":[", false, {}, "", ""},
      {nullptr, false, {}, "", ""},  // nested deeper than the reader goes
  };
  const std::string deep = "[{\"urls\":" + std::string(3000, '[') + std::string(3000, ']') + "}]";
  for (const Case& c : cases) {
    const std::string text = c.text ? c.text : deep;
    SCOPED_TRACE(text.substr(0, 40));
    rtc::IceServers servers;
    std::string errors;
    EXPECT_EQ(ParseIceServers(text, &servers, &errors), c.ok);
    EXPECT_EQ(errors.empty(), c.ok);
    ASSERT_EQ(servers.size(), c.urls.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      EXPECT_EQ(servers[i].urls, std::vector<std::string>{c.urls[i]});
      EXPECT_EQ(servers[i].username, c.user);
      EXPECT_EQ(servers[i].password, c.password);
    }
  }
}

TEST(CandidateMessageTest, WrittenInNameOrderAndLabelAsNumberOrText) {
  EXPECT_EQ(CandidateMessage("0", 1, "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"),
            "{\n\t\"candidate\" : \"candidate:1 1 UDP 1 127.0.0.1 5000 typ host\",\n\t\"id\" : "
            "\"0\",\n\t\"label\" : 1\n}");
  struct Case {
    const char* json;
    bool ok;
    int label;
  } cases[] = {
      {R"({"id":"0","label":1,"candidate":"c"})", true, 1},
      {R"({"id":"0","label":"1","candidate":"c"})", true, 1},
      {R"({"id":"0","label":"1a","candidate":"c"})", false, 0},
      // Over-long labels are refused, never read past the int range.
      {R"({"id":"0","label":"999999999","candidate":"c"})", true, 999999999},
      {R"({"id":"0","label":"99999999999","candidate":"c"})", false, 0},
      {R"({"id":"0","label":"00000000000000000001","candidate":"c"})", false, 0},
      {R"({"id":"0","label":99999999999,"candidate":"c"})", false, 0},
      {R"({"id":"0","label":-1,"candidate":"c"})", false, 0},
      {R"({"label":0,"candidate":"c"})", false, 0},
      {R"({"id":"0","label":0})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value root;
    ASSERT_TRUE(platform::ParseJson(c.json, &root, nullptr));
    std::string mid, line;
    int label = 0;
    EXPECT_EQ(ParseCandidateMessage(root, &mid, &label, &line), c.ok);
    if (c.ok) {
      EXPECT_EQ(label, c.label);
    }
  }
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(ViewerInputForLogTest, TypedTextIsLeftOut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"command":"textInput","text":"my password","type":"0"})",
       R"({"command":"textInput","text":"<11 bytes>","type":"0"})"},
      {R"(mouse_1_0_10_10_5_5{"text" : "a\"b"})", R"(mouse_1_0_10_10_5_5{"text" : "<4 bytes>"})"},
      {R"({"text":"unterminated)", R"({"text":"<12 bytes>")"},
      {R"({"text":5,"x":"text"})", R"({"text":5,"x":"text"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ViewerInputForLog(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vesk

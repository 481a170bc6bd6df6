#include "agent/signaling/sts_message.h"

#include "agent/signaling/xml_text.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct ScanCase {
  const char* name;
  std::string bytes;
  StsScanResult result;
  int32_t code = 0;
  int32_t sequence = 0;
  std::string text;
  std::string body;
};

TEST(StsMessageTest, ScanTable) {
  const std::string big(kMaxStsMessageSize, 'x');
  const ScanCase cases[] = {
      {"reply", "STS/1.0 200 OK\r\ns: 7R\r\nl: 3\r\n\r\nabc", StsScanResult::kComplete, 200, 7,
       "OK", "abc"},
      {"content length", "STS/1.0 200 OK\r\nContent-Length: 12\r\n\r\n<a>1234567</a>",
       StsScanResult::kComplete, 200, 0, "OK", "<a>1234567</"},
      {"blanks inside the length", "STS/1.0 200 OK\r\nl: 1 2\r\n\r\n123456789012",
       StsScanResult::kComplete, 200, 0, "OK", "123456789012"},
      {"status text with blanks", "STS/1.0 400 request msg error\r\ns: 3R\r\nl: 0\r\n\r\n",
       StsScanResult::kComplete, 400, 3, "request msg error", ""},
      {"no status text", "STS/1.0 200\r\ns: 4R\r\nl: 0\r\n\r\n", StsScanResult::kComplete, 200, 4,
       "", ""},
      {"bare line feeds", "STS/1.0 200 OK\ns: 9R\nl: 2\n\nhi", StsScanResult::kComplete, 200, 9,
       "OK", "hi"},
      {"no length header", "STS/1.0 200 OK\r\ns: 5R\r\n\r\n", StsScanResult::kComplete, 200, 5,
       "OK", ""},
      {"cut in the headers", "STS/1.0 200 OK\r\ns: 7R\r\nl: ", StsScanResult::kIncomplete, 0, 0, "",
       ""},
      {"cut in the body", "STS/1.0 200 OK\r\nl: 5\r\n\r\nab", StsScanResult::kIncomplete, 0, 0, "",
       ""},
      {"cut in the method", "PO", StsScanResult::kIncomplete, 0, 0, "", ""},
      {"letter in the length", "STS/1.0 200 OK\r\nl: 12x\r\n\r\n", StsScanResult::kMalformed, 0, 0,
       "", ""},
      {"two length headers", "STS/1.0 200 OK\r\nl: 1\r\nContent-Length: 1\r\n\r\nab",
       StsScanResult::kMalformed, 0, 0, "", ""},
      {"length beyond the limit", "STS/1.0 200 OK\r\nl: 99999999999\r\n\r\n",
       StsScanResult::kMalformed, 0, 0, "", ""},
      {"garbage", "\x01\x02garbage", StsScanResult::kMalformed, 0, 0, "", ""},
      {"unknown method", "PUT / STS/1.0\r\n\r\n", StsScanResult::kMalformed, 0, 0, "", ""},
      {"method prefix only", "P /x STS/1.0\r\nl: 0\r\n\r\n", StsScanResult::kMalformed, 0, 0, "",
       ""},
      {"header without colon", "STS/1.0 200 OK\r\nbroken\r\n\r\n", StsScanResult::kMalformed, 0, 0,
       "", ""},
      {"status code not a number", "STS/1.0 2x0 OK\r\n\r\n", StsScanResult::kMalformed, 0, 0, "",
       ""},
      {"message over the limit",
       "STS/1.0 200 OK\r\nl: " + std::to_string(kMaxStsMessageSize - 10) + "\r\n\r\n" + big,
       StsScanResult::kMalformed, 0, 0, "", ""},
      {"endless header", "STS/1.0 200 OK\r\nx: " + big + big, StsScanResult::kMalformed, 0, 0, "",
       ""},
  };
  for (const ScanCase& c : cases) {
    StsMessage message;
    StsScan scan = ScanStsMessage(c.bytes, &message);
    EXPECT_EQ(scan.result, c.result) << c.name << ": " << scan.error;
    if (c.result != StsScanResult::kComplete || scan.result != StsScanResult::kComplete)
      continue;
    EXPECT_FALSE(message.is_request) << c.name;
    EXPECT_EQ(message.status_code, c.code) << c.name;
    EXPECT_EQ(message.sequence, c.sequence) << c.name;
    EXPECT_EQ(message.status_text, c.text) << c.name;
    EXPECT_EQ(message.body, c.body) << c.name;
  }
}

TEST(StsMessageTest, RequestsAndWhatFollowsThem) {
  const std::string first =
      "POST /VeskSignaling/NotifySignaling STS/1.0\r\ns: 12\r\nl: 4\r\n\r\n<a/>";
  const std::string bytes = first + "GET /Presence/UserInfo STS/1.0\r\nl: 0\r\n\r\n";
  StsMessage message;
  StsScan scan = ScanStsMessage(bytes, &message);
  ASSERT_EQ(scan.result, StsScanResult::kComplete);
  EXPECT_EQ(scan.length, first.size());
  EXPECT_TRUE(message.is_request);
  EXPECT_EQ(message.path, "/VeskSignaling/NotifySignaling");
  EXPECT_EQ(message.sequence, 12);
  EXPECT_EQ(message.body, "<a/>");
  scan = ScanStsMessage(std::string_view(bytes).substr(scan.length), &message);
  ASSERT_EQ(scan.result, StsScanResult::kComplete);
  EXPECT_EQ(message.method, "GET");
  EXPECT_EQ(message.path, "/Presence/UserInfo");
}

TEST(StsMessageTest, WriterBytes) {
  EXPECT_EQ(BuildStsRequest("Sts", "Ping", std::nullopt, ""),
            "POST /Sts/Ping STS/1.0\r\nl: 0\r\n\r\n");
  EXPECT_EQ(BuildStsRequest("VeskSignaling", "Join", 17, "<R/>"),
            "POST /VeskSignaling/Join STS/1.0\r\ns: 17\r\nl: 4\r\n\r\n<R/>");
  EXPECT_EQ(BuildStsReply(5, "400", "no room id:Offer"),
            "STS/1.0 400 no room id:Offer\r\ns: 5R\r\nl: 0\r\n\r\n");
  // What the writer makes, the reader takes back.
  StsMessage message;
  ASSERT_EQ(ScanStsMessage(BuildStsReply(5, "400", "two words"), &message).result,
            StsScanResult::kComplete);
  EXPECT_EQ(message.status_text, "two words");
  EXPECT_EQ(message.sequence, 5);
}

TEST(XmlBodyTest, ReadsChildrenAndRefusesWhatTheParserCannotTake) {
  XmlBody reply(
      "<Reply CODE=\"25796\"><RoomId>r&amp;1</RoomId><Messages><Value>a\r\n b</Value>"
      "<Value>c&#13;&#10;</Value></Messages></Reply>");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.Text("RoomId"), "r&1");
  EXPECT_EQ(reply.ErrorNumber(), 25796);
  bool found = false;
  // White space is kept; a line end written as such reads as LF (XML's line
  // end rule), one written as references keeps its CR.
  EXPECT_EQ(reply.ChildTexts("Messages", &found), (std::vector<std::string>{"a\n b", "c\r\n"}));
  EXPECT_TRUE(found);
  EXPECT_EQ(XmlEscape("<a href=\"x\">&</a>"), "&lt;a href=\"x\"&gt;&amp;&lt;/a&gt;");
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      // A cut multi-byte character made the parser read past the text.
      {"cut character", "<R><a\xE2</a></R>"},       {"cut at the end", "<R/>\xF0\x9F"},
      {"stray continuation byte", "<R>\x80</R>"},   {"overlong form", "<R>\xC0\xBC</R>"},
      {"encoded surrogate", "<R>\xED\xA0\x80</R>"}, {"not XML", "<R><unclosed>"},
  };
  for (const auto& b : bad) {
    XmlBody body(b.text);
    EXPECT_FALSE(body.ok()) << b.name;
    EXPECT_EQ(body.Text("a"), "") << b.name;
  }
}

// Depth is counted on the tree the parser built: well-formed bodies around
// the limit, also where comments and attribute values hold what looks like
// tags, and a body far deeper than the parser would recurse.
TEST(XmlBodyTest, NestingDepthIsCountedAsTheParserNestsElements) {
  auto nested = [](int depth, const std::string& open, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i)
      text += open;
    text += inner;
    for (int i = 0; i < depth; ++i)
      text += "</a>";
    return text;
  };
  std::string wide = "<R>";
  for (int i = 0; i < 2000; ++i)
    wide += "<a><b>" + std::to_string(i) + "</b></a>";
  wide += nested(kMaxXmlDepth - 1, "<a>", "") + "</R>";
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"at the limit", nested(kMaxXmlDepth, "<a>", "x"), true},
      {"one over", nested(kMaxXmlDepth + 1, "<a>", "x"), false},
      {"closing tags in comments", nested(kMaxXmlDepth + 1, "<a><!--</a>-->", ""), false},
      {"slash and bracket in an attribute", nested(kMaxXmlDepth + 1, "<a b=\"/>\">", ""), false},
      {"far deeper than the parser recurses", nested(20000, "<a>", ""), false},
      {"wide and at the limit", wide, true},
  };
  for (const auto& c : cases) {
    XmlBody body(c.text);
    EXPECT_EQ(body.ok(), c.ok) << c.name << ": " << body.error();
    if (!c.ok) {
      EXPECT_NE(body.error().find("nested deeper than 32"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk

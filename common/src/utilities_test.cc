#include "common/src/utilities.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <filesystem>

namespace vesk {
namespace {

TEST(DeviceIdentityTest, MacTextAndDeviceKey) {
  const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(FormatMacText(mac), "00:1A:2B:3C:4D:5E");
  // MD5 of the twelve lower-case digits (standard digest, checked with md5sum).
  EXPECT_EQ(Md5Hex("001a2b3c4d5e"), "66efb1a45c262d043508813dc97c1d0b");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The first device key is kept whatever later callers pass.
  EXPECT_EQ(GetDeviceKey("001a2b3c4d5e"), "66efb1a45c262d043508813dc97c1d0b");
  EXPECT_EQ(GetDeviceKey("ffffffffffff"), "66efb1a45c262d043508813dc97c1d0b");
  // The MAC text is either empty (no adapter here) or of the fixed form.
  std::string text = GetMacAddressText();
  if (!text.empty()) {
    EXPECT_EQ(text.size(), 17u);
    EXPECT_EQ(text[2], ':');
  }
}

TEST(UtilitiesTest, TargetAppIdIsAFixedUpperCaseGuid) {
  std::string id = GetTargetAppId();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, GetTargetAppId());
  for (char c : id)
    EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
}

TEST(UtilitiesTest, AuthProviderDisplayNames) {
  const std::pair<int, const char*> cases[] = {
      {0, "Integration"},  {1, "Integration"},  {2, "Google"}, {4, "Apple"},
      {7, "VK"},           {8, "Korr"},         {9, "Korr2"},  {10, "PhoneNumber"},
      {11, "Integration"}, {-3, "Integration"},
  };
  for (const auto& [provider, name] : cases)
    EXPECT_STREQ(AuthProviderDisplayName(provider), name) << provider;
}

TEST(UtilitiesTest, MaskEmail) {
  const std::pair<const char*, const char*> cases[] = {
      {"a", "a"},
      {"ab", "a*"},
      {"abc", "a*c"},
      {"abcde", "a***e"},
      {"abcdef", "a***ef"},
      {"abcdefgh", "abc***gh"},
      {"abcdefgh@x.y", "abc***gh@x.y"},
      {"@x.y", "@x.y"},
      {"", ""},
      {"ab@c@d", "a*@c@d"},
  };
  for (const auto& [email, masked] : cases)
    EXPECT_EQ(MaskEmail(email), masked) << email;
}

TEST(UtilitiesTest, FormatLocalTime) {
  std::tm t{};
  t.tm_mon = 0;
  t.tm_mday = 3;
  t.tm_hour = 9;
  t.tm_min = 5;
  EXPECT_EQ(FormatLocalTime(t), "01-03 09:05");
  t.tm_mon = 11;
  t.tm_mday = 28;
  t.tm_hour = 20;
  t.tm_min = 44;
  EXPECT_EQ(FormatLocalTime(t), "12-28 20:44");
  EXPECT_EQ(FormatLocalTime().size(), 11u);
  EXPECT_EQ(FormatLocalTimeW().size(), 11u);
}

TEST(UtilitiesTest, SplitFields) {
  const struct {
    const char* text;
    std::vector<std::string> fields;
  } cases[] = {
      {"a$^$b$^$c", {"a", "b", "c"}}, {"a$^$", {"a", ""}},    {"", {""}},
      {"$^$$^$", {"", "", ""}},       {"a$^b$c", {"a$^b$c"}}, {"tok$^$$^$x", {"tok", "", "x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    EXPECT_TRUE(SplitFields(c.text, [&](int index, std::string_view field) {
      EXPECT_EQ(index, static_cast<int>(got.size()));
      got.emplace_back(field);
      return true;
    }));
    EXPECT_EQ(got, c.fields) << c.text;
  }
  int calls = 0;
  EXPECT_FALSE(SplitFields("a$^$b$^$c", [&](int, std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  std::vector<std::string> got;
  SplitFields(
      "1,2",
      [&](int, std::string_view f) {
        got.emplace_back(f);
        return true;
      },
      ",");
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
}

TEST(UtilitiesTest, PendingMessageKeepsTheLast255Units) {
  SetPendingMessage(u"first");
  SetPendingMessage(std::u16string(300, u'x'));
  EXPECT_TRUE(HasPendingMessage());
  std::u16string text;
  EXPECT_TRUE(TakePendingMessage(&text));
  EXPECT_EQ(text, std::u16string(255, u'x'));
  EXPECT_FALSE(HasPendingMessage());
  EXPECT_FALSE(TakePendingMessage(&text));
}

TEST(UtilitiesTest, CanonicalPath) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(GetCanonicalPath("a/./b/../c"), cwd + "/a/c");
  EXPECT_EQ(GetCanonicalPath("/x/y/.."), "/x");
  EXPECT_EQ(GetCanonicalPath("/"), "/");
}

TEST(UtilitiesTest, MonitorBounds) {
  // Primary second, a monitor left of the origin.
  MonitorBounds b =
      ComputeMonitorBounds({{{-1280, 0, 0, 1024}, false}, {{0, 0, 1920, 1080}, true}});
  EXPECT_EQ(b.all, (Rect{-1280, 0, 1920, 1080}));
  EXPECT_EQ(b.primary, (Rect{0, 0, 1920, 1080}));
  // No monitor marked primary: the first one counts, so a centred window
  // stays on screen.
  b = ComputeMonitorBounds({{{0, 0, 1024, 768}, false}, {{1024, 0, 2048, 768}, false}});
  EXPECT_EQ(b.primary, (Rect{0, 0, 1024, 768}));
  EXPECT_EQ(b.all, (Rect{0, 0, 2048, 768}));
  EXPECT_EQ(ComputeMonitorBounds({}).primary, Rect{});
}

TEST(UtilitiesTest, ProcessMainWindow) {
  EXPECT_TRUE(IsProcessMainWindow({42, true, false}, 42));
  EXPECT_FALSE(IsProcessMainWindow({42, false, false}, 42));
  EXPECT_FALSE(IsProcessMainWindow({42, true, true}, 42));
  EXPECT_FALSE(IsProcessMainWindow({41, true, false}, 42));
}

TEST(JsonValueTest, ToString) {
  const std::pair<Json::Value, std::string> cases[] = {
      {Json::Value("text"), "text"},
      {Json::Value(true), "true"},
      {Json::Value(false), "false"},
      {Json::Value(5.0), "5"},
      {Json::Value(0.5), "0.5"},
      {Json::Value(-12), "-12"},
      {Json::Value(4294967295u), "4294967295"},
      // Integral numbers beyond 32 bits print exactly (millisecond stamps).
      {Json::Value(Json::Int64(1766300000123)), "1766300000123"},
      {Json::Value(1766300000123.0), "1766300000123"},
      {Json::Value(1.0 / 3.0), "0.333333"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    EXPECT_TRUE(JsonValueToString(value, &out)) << text;
    EXPECT_EQ(out, text);
  }
  std::string out = "unchanged";
  EXPECT_FALSE(JsonValueToString(Json::Value(Json::arrayValue), &out));
  EXPECT_FALSE(JsonValueToString(Json::Value(Json::objectValue), &out));
  EXPECT_FALSE(JsonValueToString(Json::Value(), &out));
  EXPECT_EQ(out, "unchanged");
}

TEST(JsonValueTest, ToInt) {
  const struct {
    Json::Value value;
    bool ok;
    int32_t stored;
  } cases[] = {
      {Json::Value("12"), true, 12},          {Json::Value("  -7"), true, -7},
      {Json::Value("12a"), false, 12},        {Json::Value(""), false, 0},
      {Json::Value("99999999999"), false, 0}, {Json::Value(3.9), true, 3},
      {Json::Value(-3.9), true, -3},          {Json::Value(), true, 0},
      {Json::Value(true), true, 1},           {Json::Value(7), true, 7},
  };
  for (const auto& c : cases) {
    int32_t out = 0;
    EXPECT_EQ(JsonValueToInt(c.value, &out), c.ok) << c.value.toStyledString();
    if (c.ok || c.value.asString() == "12a") {
      EXPECT_EQ(out, c.stored) << c.value.toStyledString();
    }
  }
  int32_t out = 5;
  EXPECT_FALSE(JsonValueToInt(Json::Value(1e12), &out));
  EXPECT_FALSE(JsonValueToInt(Json::Value(Json::arrayValue), &out));
}

}  // namespace
}  // namespace vesk

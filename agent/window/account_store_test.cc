#include "agent/window/account_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/src/string_protection.h"

namespace vesk::window {
namespace {

AccountInfo Account(int type, std::u16string name, const std::string& email, int64_t msec) {
  AccountInfo a;
  a.type = type;
  a.name = std::move(name);
  a.email = email;
  a.maskedEmail = email;
  a.time = "12-26 21:04";
  a.time_stamp_msec = msec;
  return a;
}

TEST(AccountStore, JsonIsCompactInItsMemberOrderAndKeepsCharacters) {
  AccountInfo a = Account(2, u"보람 \"Q\"", "ga@x.example", 1766783040123);
  a.enabled = true;
  a.isHead = true;
  a.time_stamp = 1766783040;
  a.display_name = "[Google] 보람";
  AccountInfo b;
  b.is_launcher = true;
  b.isTail = true;
  b.time_stamp_msec = -1;
  EXPECT_EQ(AccountListJson({{"u1", a}, {"u\\2", b}}),
            "{\"accountInfos\":[{\"first\":\"u1\",\"is_launcher\":false,\"type\":2,\"name\":\"보람 "
            "\\\"Q\\\"\","
            "\"email\":\"ga@x.example\",\"maskedEmail\":\"ga@x.example\",\"time\":\"12-26 "
            "21:04\",\"enabled\":true,"
            "\"isHead\":true,\"isTail\":false,\"time_stamp\":1766783040,\"time_stamp_msec\":"
            "1766783040123,"
            "\"display_name\":\"[Google] "
            "보람\"},{\"first\":\"u\\\\2\",\"is_launcher\":true,\"type\":0,\"name\":\"\","
            "\"email\":\"\",\"maskedEmail\":\"\",\"time\":\"\",\"enabled\":false,\"isHead\":false,"
            "\"isTail\":true,"
            "\"time_stamp\":0,\"time_stamp_msec\":-1,\"display_name\":\"\"}]}");
  EXPECT_EQ(AccountListJson({}), "{\"accountInfos\":[]}");
}

TEST(AccountStore, TheStoredFormReadsBackTheSame) {
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  AccountMap map;
  map["big"] = Account(1, u"Name", "m@halvan.example", 5);
  map["big"].time_stamp = int64_t{1} << 40;  // beyond 32 bits: kept whole
  map["neg"] = Account(8, u"", "k@korr.example", -7);
  const std::string json = AccountListJson(SortedDisplayList(map));
  const std::string stored = EncryptStringWithGuid(std::u16string(json.begin(), json.end()), guid);
  ASSERT_FALSE(stored.empty());
  const auto plain = DecryptStringWithGuid(std::u16string(stored.begin(), stored.end()), guid);
  ASSERT_TRUE(plain);
  ParsedAccounts parsed;
  std::string reason;
  ASSERT_TRUE(ParseAccountList(*plain, &parsed, &reason)) << reason;
  ASSERT_EQ(parsed.map.size(), 2u);
  EXPECT_EQ(parsed.map["big"].time_stamp, int64_t{1} << 40);
  EXPECT_EQ(parsed.map["neg"].time_stamp_msec, -7);
  EXPECT_EQ(parsed.map["big"].name, u"Name");
  EXPECT_EQ(AccountListJson(SortedDisplayList(parsed.map)), json);
}

TEST(AccountStore, CorruptListsAreRefusedOrLeftOutWithAReason) {
  struct Case {
    std::string json;
    bool accepted;
    size_t accounts;
    size_t log_lines;
  } cases[] = {
      {"", false, 0, 0},
      {"{\"accountInfos\":[{\"first\":\"a\"", false, 0, 0},  // cut short
      {"[1,2]", false, 0, 0},
      {"{\"accountInfos\":[]} trailing", false, 0, 0},
      // Nested deeper than the reader goes: refused, not thrown.
      {"{\"accountInfos\":[" + std::string(1200, '[') + std::string(1200, ']') + "]}", false, 0, 0},
      {"{}", true, 0, 0},
      {"{\"accountInfos\":7}", true, 0, 0},
      {"{\"accountInfos\":[1,\"x\",{},{\"first\":5},{\"first\":\"ok\"}]}", true, 1, 4},
      // Members of the wrong type read as empty; huge numbers do not throw.
      {"{\"accountInfos\":[{\"first\":\"w\",\"type\":\"2\",\"enabled\":1,\"name\":[],"
       "\"time_stamp\":1e300,\"time_stamp_msec\":18446744073709551615,\"type\":99999999999}]}",
       true, 1, 0},
      // The first of two entries with one id stays.
      {"{\"accountInfos\":[{\"first\":\"d\",\"type\":1},{\"first\":\"d\",\"type\":2}]}", true, 1,
       0},
  };
  for (const auto& c : cases) {
    ParsedAccounts parsed;
    std::string reason;
    EXPECT_EQ(ParseAccountList(c.json, &parsed, &reason), c.accepted) << c.json.substr(0, 60);
    if (!c.accepted) {
      EXPECT_FALSE(reason.empty()) << c.json.substr(0, 60);
    }
    EXPECT_EQ(parsed.map.size(), c.accounts) << c.json.substr(0, 60);
    EXPECT_EQ(parsed.log.size(), c.log_lines) << c.json.substr(0, 60);
  }
  ParsedAccounts dup;
  std::string reason;
  ASSERT_TRUE(ParseAccountList(
      "{\"accountInfos\":[{\"first\":\"d\",\"type\":1},{\"first\":\"d\",\"type\":2}]}", &dup,
      &reason));
  EXPECT_EQ(dup.map["d"].type, 1);
  EXPECT_EQ(dup.elements, 2);
}

TEST(AccountStore, DisplayOrderIsNewestFirstThenTheLargerId) {
  AccountMap map;
  map["a"] = Account(1, u"", "", 10);
  map["b"] = Account(1, u"", "", 30);
  map["c"] = Account(1, u"", "", 10);
  map["ab"] = Account(1, u"", "", 10);
  map["z"] = Account(1, u"", "", -5);
  std::vector<std::string> order;
  for (const auto& [id, a] : SortedDisplayList(map))
    order.push_back(id);
  EXPECT_THAT(order, testing::ElementsAre("b", "c", "ab", "a", "z"));
}

TEST(AccountStore, DisplayNameRule) {
  const AccountDomains d{"@m.example", "@k.example", "@k2.example", "@alt.example"};
  struct Case {
    int type;
    const char* login;
    std::u16string name;
    bool tag;
    std::u16string want;
  } cases[] = {
      {2, "ga@x.example", u"Bo", true, u"[Google] Bo ga@x.example"},
      {3, "fb@alt.example", u"Bo", true, u"[Facebook] Bo"},
      {7, "", u"Bo", false, u"Bo"},
      {8, "ranger@k.example", u"", true, u"[코르] ranger"},
      {8, "ranger@other.example", u"", true, u"[코르] ranger@other.example"},
      {9, "r2@k2.example", u"", false, u"r2"},
      {1, "pl***@m.example", u"x", true, u"[Master Account] pl***"},
      {10, "010-****-1234", u"x", true, u"[Master Account] 010-****-1234"},
      {0, "a@b", u"Only", true, u"Only"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AccountDisplayName(c.type, c.login, c.name, c.tag, 0, d), c.want)
        << c.type << " " << c.login;
  // Korean tag text for the master account; long logins are cut to 255 units.
  EXPECT_EQ(AccountDisplayName(1, "a@m.example", u"", true, 1, d), u"[통합계정] a");
  EXPECT_EQ(AccountDisplayName(1, std::string(400, 'a'), u"", false, 0, d).size(), 255u);
}

}  // namespace
}  // namespace vesk::window

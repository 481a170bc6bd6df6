#include "common/src/base64.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Base64EncodeTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
      {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, text] : cases)
    EXPECT_EQ(Base64Encode(plain), text);

  char out[Base64EncodedSize(3)];
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>("abc"), 3, out), 5u);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(""), 0, out), 1u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Base64Encode(nullptr, 3, out), 0u);
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>("abc"), 3, nullptr), 0u);
}

TEST(Base64DecodeTest, Table) {
  const struct {
    std::string text;
    std::optional<std::string> plain;  // nothing: refused
  } cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"", ""},
      // One to three characters left over at the end are ignored.
      {"YWJjZA", "abc"},
      {"YWJjZ", "abc"},
      {"//4A", std::string("\xff\xfe\x00", 3)},
      // '-' is taken for '/'.
      {"--4A", std::string("\xff\xfe\x00", 3)},
      // Refused: characters outside the alphabet, in any place.
      {"YW*j", std::nullopt},
      {"*WJj", std::nullopt},
      {"Y\x80Jj", std::nullopt},
      {"YWJ\xc3", std::nullopt},
      {std::string("YW\0j", 4), std::nullopt},
      {"YWJj YWJj", std::nullopt},
      // Refused: padding in the wrong place or followed by more groups.
      {"Y===", std::nullopt},
      {"YW=j", std::nullopt},
      {"====", std::nullopt},
      {"YQ==YWJj", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64DecodeString(c.text), c.plain) << c.text;
    uint8_t out[16];
    size_t n = Base64Decode(c.text.data(), c.text.size(), out, sizeof(out));
    EXPECT_EQ(n, c.plain ? c.plain->size() : 0u) << c.text;
    if (c.plain) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), *c.plain);
    }
  }
}

TEST(Base64DecodeTest, RefusesMoreThanTheCapacityAndWritesNothing) {
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(Base64Decode("YWJjZGVm", 8, out, 4), 0u);  // 6 bytes into 4
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(Base64Decode("YWJjZA==", 8, out, 4), 4u);
  EXPECT_EQ(Base64Decode(nullptr, 4, out, 4), 0u);
  EXPECT_EQ(Base64Decode("YWJj", 4, nullptr, 4), 0u);
}

TEST(Base64Test, RoundTripOfEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(Base64DecodeString(Base64Encode(bytes)), bytes);
    EXPECT_EQ(Base64Encode(bytes).size() + 1, Base64EncodedSize(bytes.size()));
    bytes.push_back(static_cast<char>(n * 37));
  }
}

}  // namespace
}  // namespace vesk

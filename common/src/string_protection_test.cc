#include "common/src/string_protection.h"

#include <gtest/gtest.h>

#include "common/src/base64.h"
#include "common/src/config_values.h"

namespace vesk {
namespace {

constexpr char kGuid[] = "5e9f0a83-d2b6-4e17-9c04-b3f8a61d7e25";

std::u16string Widen(const std::string& bytes) {
  std::u16string wide;
  for (char c : bytes)
    wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

// Vectors made once with the openssl command line (key = IV = the GUID's
// first 16 characters); they pin the stored format.
TEST(StringProtectionTest, KnownAnswers) {
  EXPECT_EQ(EncryptStringWithGuid(u"abc", kGuid), "ur1D36UdLC11aVeHJipp2qZNKdl2");
  EXPECT_EQ(EncryptStringWithGuid(u"{\"a\":1}", kGuid), "fzpuztPDuT7nxENa34cg+OrQFtuhyFNdasY7ywM=");
  EXPECT_EQ(DecryptStringWithGuid(u"ur1D36UdLC11aVeHJipp2qZNKdl2", kGuid), "abc");
}

TEST(StringProtectionTest, RoundTripOfEveryLength) {
  std::string bytes;
  for (int n = 0; n < 100; ++n) {
    std::string stored = EncryptStringWithGuid(Widen(bytes), kGuid);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(DecryptStringWithGuid(Widen(stored), kGuid), bytes) << "length " << n;
    bytes.push_back(static_cast<char>(1 + (n * 53) % 255));  // no NUL bytes
  }
  std::string large(70000, 'x');
  EXPECT_EQ(DecryptStringWithGuid(Widen(EncryptStringWithGuid(Widen(large), kGuid)), kGuid), large);
}

TEST(StringProtectionTest, KeepsTheLowByteOfEachUnit) {
  std::string stored = EncryptStringWithGuid(u"\u0141\u00e9", kGuid);  // 0x41, 0xE9
  EXPECT_EQ(DecryptStringWithGuid(Widen(stored), kGuid), "\x41\xe9");
}

TEST(StringProtectionTest, RefusesWhatIsNotAProtectedForm) {
  std::string stored = EncryptStringWithGuid(u"account list", kGuid);
  const std::string bad[] = {
      "",
      "not base64 *",
      "YWJj",                               // too short to be one
      stored.substr(0, stored.size() - 8),  // cut
      Base64Encode(std::string(48, 'z')),   // decrypts to no text
  };
  for (const std::string& text : bad)
    EXPECT_EQ(DecryptStringWithGuid(Widen(text), kGuid), std::nullopt) << text;
  // Another GUID reads garbage or nothing, never the text, and never crashes.
  auto other = DecryptStringWithGuid(Widen(stored), "00000000-1111-2222-3333-444444444444");
  EXPECT_NE(other, std::optional<std::string>("account list"));
}

TEST(StringProtectionTest, NoValidGuidGivesNothing) {
  EXPECT_EQ(EncryptStringWithGuid(u"abc", ""), "");
  EXPECT_EQ(EncryptStringWithGuid(u"abc", "5e9f0a83d2b64e179c04b3f8a61d7e25"), "");
  EXPECT_EQ(DecryptStringWithGuid(u"ur1D36UdLC11aVeHJipp2qZNKdl2", "short"), std::nullopt);
  // The process-wide form uses the setting; none is configured here.
  ASSERT_TRUE(Settings().string_protection_guid.empty());
  EXPECT_EQ(EncryptString(u"abc"), "");
  EXPECT_EQ(DecryptString(u"ur1D36UdLC11aVeHJipp2qZNKdl2"), "");
  MutableSettingsForStartup().string_protection_guid = kGuid;
  EXPECT_EQ(DecryptString(Widen(EncryptString(u"abc"))), "abc");
  MutableSettingsForStartup().string_protection_guid.clear();
}

}  // namespace
}  // namespace vesk

#include <gtest/gtest.h>

#include <set>

#include "common/src/base64.h"
#include "common/src/localized_text.h"
#include "common/src/static_tables.h"

namespace vesk {
namespace {

TEST(LocalizedTextTest, Lookups) {
  EXPECT_EQ(LanguageIndexFromLang(u"KO-kr"), 1);
  EXPECT_EQ(LanguageIndexFromLang(u"zh-cn"), 2);
  EXPECT_EQ(LanguageIndexFromLang(u"zh-TW"), 3);
  EXPECT_EQ(LanguageIndexFromLang(u"ja-JP"), 0);
  EXPECT_EQ(LanguageIndexFromLang(u""), 0);

  EXPECT_EQ(std::u16string(GetLocalizedText(50, 0)), GetLocalizedText(51, 0));
  EXPECT_NE(std::u16string(GetLocalizedText(50, 1)), GetLocalizedText(51, 1));
  EXPECT_EQ(std::u16string(GetLocalizedText(36, 0)), u"FAQ");
  EXPECT_EQ(std::u16string(GetLocalizedText(36, 1)), u"FAQ");
  EXPECT_EQ(std::u16string(GetLocalizedText(2, 1)), u"접속이 끊겼습니다.");
  EXPECT_EQ(std::u16string(GetLocalizedText(47, 2)), u"需要更新至新版本。\r\n请更新后再使用。");
  EXPECT_EQ(std::u16string(GetLocalizedText(47, 3)), u"有新的更新。\r\n請在更新之後使用。");
  EXPECT_NE(std::u16string(GetLocalizedText(49, 0)).find(u"account’s"), std::u16string::npos);

  // Every cell holds a text (rows 60-65 none in the fourth column); ids out
  // of range give an empty text.
  for (int id = 0; id < kLocalizedTextCount; ++id) {
    for (int language = 0; language < kLanguageCount; ++language) {
      ASSERT_NE(GetLocalizedText(id, language), nullptr);
      bool empty = std::u16string(GetLocalizedText(id, language)).empty();
      EXPECT_EQ(empty, id >= 60 && id <= 65 && language == 3) << id << "/" << language;
    }
  }
  EXPECT_EQ(std::u16string(GetLocalizedText(67, 0)), u"");
  EXPECT_EQ(std::u16string(GetLocalizedText(-1)), u"");

  SetLanguageIndex(1);
  EXPECT_EQ(std::u16string(GetLocalizedText(11)), u"확인");
  SetLanguageIndex(9);
  EXPECT_EQ(LanguageIndex(), 0);
  EXPECT_EQ(std::u16string(GetLocalizedText(11)), u"Confirm");
}

TEST(StaticTablesTest, KeyNames) {
  const auto& table = KeyNameTable();
  std::set<int32_t> ids;
  std::set<std::string> names;
  for (const KeyNameEntry& entry : table) {
    ids.insert(entry.id);
    names.insert(entry.name);
  }
  EXPECT_EQ(ids.size(), 52u);
  EXPECT_EQ(names.size(), 52u);
  EXPECT_EQ(ids.count(37) + ids.count(38), 0u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 54);
  auto id_of = [&](const std::string& name) {
    for (const KeyNameEntry& entry : table) {
      if (name == entry.name)
        return entry.id;
    }
    return -1;
  };
  EXPECT_EQ(id_of("f1"), 39);
  EXPECT_EQ(id_of("f12"), 50);
  EXPECT_EQ(id_of("space"), 22);
  EXPECT_EQ(id_of("spacebar"), 23);
  EXPECT_EQ(id_of("openbracke"), 27);
  EXPECT_EQ(id_of("opensinglequoto"), 31);
  EXPECT_EQ(id_of("d"), 54);
}

TEST(StaticTablesTest, ReportTextsAndLoginFlags) {
  EXPECT_EQ(ReportResultTexts().size(), 12u);
  EXPECT_EQ(std::u16string(ReportResultTextOf(4)), u"성공");
  EXPECT_EQ(std::u16string(ReportResultTextOf(14)), u"노맥 오류");
  EXPECT_EQ(std::u16string(ReportResultTextOf(2)), u"");
  EXPECT_TRUE(LoginFlagIsSet("AUTO_TRUE", kAutoTrue));
  EXPECT_FALSE(LoginFlagIsSet("auto_true", kAutoTrue));
  EXPECT_FALSE(LoginFlagIsSet("AUTO_TRUE ", kAutoTrue));
  EXPECT_EQ(kLoginFieldSeparator, "$^$");
}

// Baseline JPEG of 428 x 240 with three components, of the stated size.
void ExpectThumbnail(const std::string& text, size_t characters, size_t bytes) {
  EXPECT_EQ(text.size(), characters);
  auto jpeg = Base64DecodeBytes(text);
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_EQ(jpeg->size(), bytes);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[bytes - 2], 0xFF);
  EXPECT_EQ((*jpeg)[bytes - 1], 0xD9);
  // Walk the segments to the frame header.
  size_t i = 2;
  while (i + 4 < jpeg->size() && (*jpeg)[i] == 0xFF && (*jpeg)[i + 1] != 0xC0)
    i += 2 + ((*jpeg)[i + 2] << 8 | (*jpeg)[i + 3]);
  ASSERT_LT(i + 9, jpeg->size());
  ASSERT_EQ((*jpeg)[i + 1], 0xC0);  // SOF0: baseline
  EXPECT_EQ((*jpeg)[i + 5] << 8 | (*jpeg)[i + 6], 240);
  EXPECT_EQ((*jpeg)[i + 7] << 8 | (*jpeg)[i + 8], 428);
  EXPECT_EQ((*jpeg)[i + 9], 3);
}

TEST(StaticTablesTest, DefaultThumbnails) {
  ExpectThumbnail(DefaultThumbnailK1(), 9596, 7197);
  ExpectThumbnail(DefaultThumbnailOther(), 7620, 5714);
}

TEST(StaticTablesTest, GatewayPublicKeyLayout) {
  std::string blob;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      blob.push_back(static_cast<char>(v >> (8 * i)));
  };
  le32(4);
  le32(65537);
  le32(256);
  blob.append(256, '\x5a');
  std::string text = Base64Encode(blob);
  EXPECT_EQ(text.size(), 360u);
  GatewayPublicKey key;
  std::string error;
  ASSERT_TRUE(ParseGatewayPublicKey(text, &key, &error)) << error;
  EXPECT_EQ(key.exponent_le, (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(key.modulus_le.size(), 256u);

  EXPECT_FALSE(ParseGatewayPublicKey("", &key, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  EXPECT_FALSE(ParseGatewayPublicKey("not base64!", &key, &error));
  EXPECT_FALSE(ParseGatewayPublicKey(Base64Encode(blob.substr(0, 200)), &key, &error));
  blob[8] = 1;  // modulus length 257
  EXPECT_FALSE(ParseGatewayPublicKey(Base64Encode(blob), &key, &error));
}

}  // namespace
}  // namespace vesk

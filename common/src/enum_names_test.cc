#include "common/src/enum_names.h"

#include <gtest/gtest.h>

#include "common/src/agent_enums.h"
#include "common/src/global_code.h"

namespace vesk {
namespace {

struct ParseCase {
  const char* declaration;
  std::vector<std::pair<int32_t, const char*>> expected;
};

TEST(ParseEnumDeclarationTest, Table) {
  const ParseCase cases[] = {
      {"A = 0, B, C = 0x10, D,", {{0, "A"}, {1, "B"}, {16, "C"}, {17, "D"}}},
      // Two equals signs: skipped, the counter goes on from A.
      {"A = 3, X = 5 = 6, B", {{3, "A"}, {4, "B"}}},
      {"NONE = -1, FIRST = 0, SECOND,", {{-1, "NONE"}, {0, "FIRST"}, {1, "SECOND"}}},
      // Upper-case X is not hexadecimal: read as decimal, giving 0.
      {"H = 0X10, I", {{0, "H"}, {1, "I"}}},
      {"   P   =   7  ,   Q  ,  ,", {{7, "P"}, {8, "Q"}}},
      // A value that is no number is skipped; the counter stays.
      {"A = 1, B = abc, C", {{1, "A"}, {2, "C"}}},
      // A later name of the same value replaces the earlier one.
      {"A = 1, B = 1", {{1, "B"}}},
      {"N = -0x10, M", {{-16, "N"}, {-15, "M"}}},
      // The low 32 bits of a 64-bit number.
      {"BIG = 0x100000005", {{5, "BIG"}}},
      {"", {}},
  };
  for (const ParseCase& c : cases) {
    EnumNameMap names = ParseEnumDeclaration(c.declaration);
    EXPECT_EQ(names.size(), c.expected.size()) << c.declaration;
    for (const auto& [value, name] : c.expected)
      EXPECT_EQ(EnumNameOf(names, value), name) << c.declaration << " value " << value;
  }
}

TEST(EnumToStringTest, PrintsNameAndNumberOrNumberAlone) {
  EXPECT_EQ(GlobalCodeToString(15011), "GlobalCode::ELWSE_RETURN_OK (15011)");
  EXPECT_EQ(GlobalCodeToString(42), "42");
  EXPECT_EQ(GlobalCodeToString(-7), "-7");
  EXPECT_EQ(EnumToString(EINITRTC_LOCK_SCREEN), "GlobalCode::EINITRTC_LOCK_SCREEN (2007)");
  EXPECT_EQ(ViewTypeToString(-1), "VESK_VIEW_TYPE::VESK_VIEW_TYPE_NONE (-1)");
  EXPECT_EQ(ViewTypeToString(1), "VESK_VIEW_TYPE::VESK_VIEW_TYPE_WEB (1)");
  EXPECT_EQ(EventMessageTypeToString(302), "EventMessageType::kEventStreamingEnd (302)");
  EXPECT_EQ(EventMessageTypeToString(502), "EventMessageType::kCommandStartGameResponse (502)");
  EXPECT_EQ(EventMessageTypeToString(2), "2");
  std::ostringstream line;
  line << "Info: result " << ELUSE_USER_DENIED;
  EXPECT_EQ(line.str(), "Info: result GlobalCode::ELUSE_USER_DENIED (16005)");
}

// The declaration text and the enumeration come from one list; the text
// must still parse to exactly the enumerators with their numbers.
TEST(GlobalCodeTest, DeclarationTextMatchesTheCodes) {
  const EnumNameMap& names = EnumNames<GlobalCode>();
  EXPECT_EQ(names.size(), 71u);
  EXPECT_EQ(
      std::string_view(VeskEnumInfo(static_cast<GlobalCode*>(nullptr)).declaration).substr(0, 69),
      "ERRORCODE_SUCCESS = 0, ERRORCODE_BAD_PARAM_ERROR, EINITRTC_OK = 2001,");
#define CHECK_ENTRY(name) EXPECT_EQ(names.at(name), #name);
#define CHECK_VALUE(name, value)                \
  EXPECT_EQ(static_cast<int32_t>(name), value); \
  EXPECT_EQ(names.at(name), #name);
  VESK_GLOBAL_CODE_LIST(CHECK_ENTRY, CHECK_VALUE)
#undef CHECK_ENTRY
#undef CHECK_VALUE
  // Family ends.
  EXPECT_EQ(EINITRTC_DISCONNET, 2011);
  EXPECT_EQ(ECSR_TEXTURE_CAPTURE_FAILED, 3008);
  EXPECT_EQ(ECSR_GETDC_FAILED, 3312);
  EXPECT_EQ(CILE_DETOUR_TRANSACTION_COMMIT_FAILED, 12009);
  EXPECT_EQ(CILE_STRETCHRECT_ERROR, 13009);
  EXPECT_EQ(ELWSE_RETURN_OK, 15011);
  EXPECT_EQ(ELUSE_USER_DENIED, 16005);
}

TEST(AgentEnumsTest, Values) {
  EXPECT_EQ(EnumNames<EventMessageType>().size(), 9u);
  EXPECT_EQ(kEventStreamingEnd, 302);
  EXPECT_EQ(kCommandStartGameResponse, 502);
  EXPECT_EQ(VESK_VIEW_TYPE_WEB, 1);
}

}  // namespace
}  // namespace vesk

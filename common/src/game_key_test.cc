#include "common/src/game_key.h"

#include <gtest/gtest.h>

#include <set>

namespace vesk {
namespace {

TEST(GameTypeFromKeyTest, RangeBoundaries) {
  const std::pair<int32_t, GameType> cases[] = {
      {0, EGT_NULL},         {-1, EGT_NULL},        {1, EGT_K1},         {6, EGT_K1},
      {7, EGT_K2},           {12, EGT_K2},          {13, EGT_TS},        {18, EGT_TS},
      {19, EGT_QL},          {24, EGT_QL},          {25, EGT_K2M},       {30, EGT_K2M},
      {31, EGT_MRRW},        {36, EGT_MRRW},        {37, EGT_PXM},       {48, EGT_PXM},
      {49, EGT_ZH3},         {54, EGT_ZH3},         {55, EGT_T2},        {66, EGT_T2},
      {67, EGT_KORRCLASSIC}, {72, EGT_KORRCLASSIC}, {73, EGT_KW},        {78, EGT_KW},
      {79, EGT_NULL},        {0x1000, EGT_NULL},    {0x1001, EGT_K2M},   {0x1006, EGT_K2M},
      {0x1007, EGT_NULL},    {0x2000, EGT_NULL},    {0x2001, EGT_K2M},   {0x2006, EGT_K2M},
      {0x2007, EGT_NULL},    {0x3000, EGT_NULL},    {0x3001, EGT_K2M},   {0x300C, EGT_K2M},
      {0x300D, EGT_NULL},    {0x10000, EGT_NULL},   {0x10004, EGT_NULL}, {INT32_MIN, EGT_NULL},
      {INT32_MAX, EGT_NULL},
  };
  for (const auto& [key, type] : cases)
    EXPECT_EQ(GameTypeFromKey(key), type) << "key " << key;
}

TEST(GameKeyTest, NumberingAndPrinting) {
  EXPECT_EQ(ECK_K1_HVS_TEST, 2);
  EXPECT_EQ(ECK_K1_HVS_DEV_TEST, 6);
  EXPECT_EQ(ECK_PXM_HVS_19_RC, 39);
  EXPECT_EQ(ECK_KW_HVS_DEV_TEST, 78);
  EXPECT_EQ(ECK_K2M_HVT_DEV_TEST, 0x1006);
  EXPECT_EQ(ECK_K2M_HVJ_LIVE, 0x2001);
  EXPECT_EQ(ECK_K2M_RU_DEV_TEST, 0x300C);
  EXPECT_EQ(ECK_KORR2M, 0x10004);
  EXPECT_EQ(ECK_MAX, 0x10005);
  EXPECT_EQ(EnumNames<GameKey>().size(), 112u);
  EXPECT_EQ(GameKeyToString(0x3007), "GameKey::ECK_K2M_RU_LIVE (12295)");
  EXPECT_EQ(GameKeyToString(0x10001), "GameKey::ECK_BLUESTACKS (65537)");
  EXPECT_EQ(GameKeyToString(79), "79");
  EXPECT_EQ(GameTypeToString(EGT_KORRCLASSIC), "GameType::EGT_KORRCLASSIC (10)");
  EXPECT_EQ(EnumNames<GameType>().size(), 13u);
}

TEST(GameKeyNameTableTest, NamesAreTheNamedKeys) {
  const auto& table = GameKeyNameTable();
  std::set<int32_t> keys;
  for (const GameKeyName& entry : table) {
    // Each name is the enumerator's name without "ECK_".
    EXPECT_EQ(EnumName(entry.key), std::string("ECK_") + entry.name);
    EXPECT_NE(GameTypeFromKey(entry.key), EGT_NULL) << entry.name;
    keys.insert(entry.key);
  }
  EXPECT_EQ(keys.size(), kGameKeyNameCount);
}

TEST(GameKeyFromNameTest, Lookups) {
  const std::pair<const char*, int32_t> cases[] = {
      {"K1_HVS_LIVE", 1},
      {"K1_HVS_DEV_TEST", 6},
      {"K2M_HVT_RC", 4099},
      {"K2M_RU_DEV_TEST", 12300},
      {"KW_HVS_DEV_TEST", 78},
      {"k2m_hvj_rc_test", 8196},
      {"Pxm_Hvs_12_Live", 43},
      {"T2_HVS_12_DEV", 65},
      {"K1_HVS", 0},
      {"K1_HVS_LIVE ", 0},
      {"", 0},
      {"ECK_K1_HVS_LIVE", 0},
      {"NULL", 0},
      {"HVT_GROUP", 0},
  };
  for (const auto& [name, key] : cases)
    EXPECT_EQ(GameKeyFromName(name), key) << name;
}

TEST(NormalizeGameKeyTest, OlderHeaders) {
  const struct {
    int32_t key;
    uint32_t version;
    int32_t expected;
  } cases[] = {
      {5, 20, 5},     {6, 20, 7},     {9, 20, 10},  {10, 20, 13},         {13, 20, 16},
      {14, 20, 19},   {17, 20, 22},   {18, 20, 18}, {24, 20, 31},         {27, 20, 34},
      {28, 20, 28},   {1, 30, 25},    {6, 30, 30},  {7, 30, 4097},        {12, 30, 4102},
      {13, 30, 8193}, {18, 30, 8198}, {19, 30, 37}, {36, 30, 54},         {37, 30, 61},
      {0, 30, 0},     {7, 40, 7},     {7, 10, 7},   {0x3001, 40, 0x3001},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeGameKey(c.key, c.version), c.expected)
        << "key " << c.key << " version " << c.version;
}

}  // namespace
}  // namespace vesk

#include "common/src/game_key.h"

#include <unordered_map>

namespace vesk {
namespace {

#define VESK_GAME_KEY_SKIP(...)
#define VESK_GAME_KEY_NAME_ROW(name) GameKeyName{#name, ECK_##name},

constexpr std::array<GameKeyName, kGameKeyNameCount> kGameKeyNames = {
    VESK_GAME_KEY_LIST(VESK_GAME_KEY_SKIP, VESK_GAME_KEY_SKIP, VESK_GAME_KEY_NAME_ROW)};

#undef VESK_GAME_KEY_NAME_ROW
#undef VESK_GAME_KEY_SKIP

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z')
      x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z')
      y = static_cast<char>(y - 'a' + 'A');
    if (x != y)
      return false;
  }
  return true;
}

// Header version 30 numbered keys 1-36 differently; every other key was 24
// lower than today.
const std::unordered_map<int32_t, int32_t>& Version30Table() {
  static const auto* const table = [] {
    auto* map = new std::unordered_map<int32_t, int32_t>();
    for (int32_t k = 1; k <= 6; ++k)
      (*map)[k] = 24 + k;  // 25-30
    for (int32_t k = 7; k <= 12; ++k)
      (*map)[k] = 0x1001 + (k - 7);  // 4097-4102
    for (int32_t k = 13; k <= 18; ++k)
      (*map)[k] = 0x2001 + (k - 13);  // 8193-8198
    for (int32_t k = 19; k <= 36; ++k)
      (*map)[k] = 37 + (k - 19);  // 37-54
    return map;
  }();
  return *table;
}

}  // namespace

GameType GameTypeFromKey(int32_t key) {
  if (key >= 1 && key <= 6)
    return EGT_K1;
  if (key >= 7 && key <= 12)
    return EGT_K2;
  if (key >= 13 && key <= 18)
    return EGT_TS;
  if (key >= 19 && key <= 24)
    return EGT_QL;
  if ((key >= 25 && key <= 30) || (key >= 0x1001 && key <= 0x1006) ||
      (key >= 0x2001 && key <= 0x2006) || (key >= 0x3001 && key <= 0x300C))
    return EGT_K2M;
  if (key >= 31 && key <= 36)
    return EGT_MRRW;
  if (key >= 37 && key <= 48)
    return EGT_PXM;
  if (key >= 49 && key <= 54)
    return EGT_ZH3;
  if (key >= 55 && key <= 66)
    return EGT_T2;
  if (key >= 67 && key <= 72)
    return EGT_KORRCLASSIC;
  if (key >= 73 && key <= 78)
    return EGT_KW;
  return EGT_NULL;
}

int32_t NormalizeGameKey(int32_t key, uint32_t header_version) {
  switch (header_version) {
    case 20:
      if (key >= 6 && key <= 9)
        return key + 1;
      if (key >= 10 && key <= 13)
        return key + 3;
      if (key >= 14 && key <= 17)
        return key + 5;
      if (key >= 24 && key <= 27)
        return key + 7;
      return key;
    case 30: {
      // "No game" stays no game; only real keys move.
      if (key == ECK_NULL)
        return key;
      const auto& table = Version30Table();
      auto it = table.find(key);
      if (it != table.end())
        return it->second;
      return static_cast<int32_t>(static_cast<uint32_t>(key) + 24u);
    }
    default:
      return key;
  }
}

const std::array<GameKeyName, kGameKeyNameCount>& GameKeyNameTable() {
  return kGameKeyNames;
}

GameKey GameKeyFromName(std::string_view name) {
  if (name.empty())
    return ECK_NULL;
  for (const GameKeyName& entry : kGameKeyNames) {
    if (EqualsIgnoringAsciiCase(name, entry.name))
      return entry.key;
  }
  return ECK_NULL;
}

std::string GameKeyToString(int32_t key) {
  return EnumToString<GameKey>(key);
}

std::string GameTypeToString(int32_t type) {
  return EnumToString<GameType>(type);
}

}  // namespace vesk

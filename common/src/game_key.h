#pragma once

// Game keys and game families. A game client names its key in the shared game
// registry by a key name ("K1_HVS_LIVE"); the capture modules write the key
// number into the game's capture-info block. Most behaviour depends only on
// the game title, the GameType. The numbers are shared with the game clients
// and the capture modules (capture-info header version 40 numbering): never
// renumber them. This header and its library are safe inside a game process.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/enum_names.h"

namespace vesk {

// The GameKey list. E: an enumerator following the previous one, V: an
// enumerator with an explicit value, N(name): the key "ECK_" name that the
// game clients name as `name` in the registry (also following the previous).
// Every named key is a title-and-service stem plus one of the six endings
// "_LIVE", "_TEST", "_RC", "_RC_TEST", "_DEV", "_DEV_TEST", in this order.
// clang-format off
#define VESK_GAME_KEY_LIST(E, V, N) \
  V(ECK_NULL, 0) \
  N(K1_HVS_LIVE) \
  N(K1_HVS_TEST) \
  N(K1_HVS_RC) \
  N(K1_HVS_RC_TEST) \
  N(K1_HVS_DEV) \
  N(K1_HVS_DEV_TEST) \
  N(K2_HVS_LIVE) \
  N(K2_HVS_TEST) \
  N(K2_HVS_RC) \
  N(K2_HVS_RC_TEST) \
  N(K2_HVS_DEV) \
  N(K2_HVS_DEV_TEST) \
  N(TS_HVS_LIVE) \
  N(TS_HVS_TEST) \
  N(TS_HVS_RC) \
  N(TS_HVS_RC_TEST) \
  N(TS_HVS_DEV) \
  N(TS_HVS_DEV_TEST) \
  N(QL_HVS_LIVE) \
  N(QL_HVS_TEST) \
  N(QL_HVS_RC) \
  N(QL_HVS_RC_TEST) \
  N(QL_HVS_DEV) \
  N(QL_HVS_DEV_TEST) \
  N(K2M_HVS_LIVE) \
  N(K2M_HVS_TEST) \
  N(K2M_HVS_RC) \
  N(K2M_HVS_RC_TEST) \
  N(K2M_HVS_DEV) \
  N(K2M_HVS_DEV_TEST) \
  N(MRRW_HVS_LIVE) \
  N(MRRW_HVS_TEST) \
  N(MRRW_HVS_RC) \
  N(MRRW_HVS_RC_TEST) \
  N(MRRW_HVS_DEV) \
  N(MRRW_HVS_DEV_TEST) \
  N(PXM_HVS_19_LIVE) \
  N(PXM_HVS_19_TEST) \
  N(PXM_HVS_19_RC) \
  N(PXM_HVS_19_RC_TEST) \
  N(PXM_HVS_19_DEV) \
  N(PXM_HVS_19_DEV_TEST) \
  N(PXM_HVS_12_LIVE) \
  N(PXM_HVS_12_TEST) \
  N(PXM_HVS_12_RC) \
  N(PXM_HVS_12_RC_TEST) \
  N(PXM_HVS_12_DEV) \
  N(PXM_HVS_12_DEV_TEST) \
  N(ZH3_HVS_LIVE) \
  N(ZH3_HVS_TEST) \
  N(ZH3_HVS_RC) \
  N(ZH3_HVS_RC_TEST) \
  N(ZH3_HVS_DEV) \
  N(ZH3_HVS_DEV_TEST) \
  N(T2_HVS_LIVE) \
  N(T2_HVS_TEST) \
  N(T2_HVS_RC) \
  N(T2_HVS_RC_TEST) \
  N(T2_HVS_DEV) \
  N(T2_HVS_DEV_TEST) \
  N(T2_HVS_12_LIVE) \
  N(T2_HVS_12_TEST) \
  N(T2_HVS_12_RC) \
  N(T2_HVS_12_RC_TEST) \
  N(T2_HVS_12_DEV) \
  N(T2_HVS_12_DEV_TEST) \
  N(KORRCLASSIC_HVS_LIVE) \
  N(KORRCLASSIC_HVS_TEST) \
  N(KORRCLASSIC_HVS_RC) \
  N(KORRCLASSIC_HVS_RC_TEST) \
  N(KORRCLASSIC_HVS_DEV) \
  N(KORRCLASSIC_HVS_DEV_TEST) \
  N(KW_HVS_LIVE) \
  N(KW_HVS_TEST) \
  N(KW_HVS_RC) \
  N(KW_HVS_RC_TEST) \
  N(KW_HVS_DEV) \
  N(KW_HVS_DEV_TEST) \
  V(ECK_HVT_GROUP, 0x1000) \
  N(K2M_HVT_LIVE) \
  N(K2M_HVT_TEST) \
  N(K2M_HVT_RC) \
  N(K2M_HVT_RC_TEST) \
  N(K2M_HVT_DEV) \
  N(K2M_HVT_DEV_TEST) \
  V(ECK_HVJ_GROUP, 0x2000) \
  N(K2M_HVJ_LIVE) \
  N(K2M_HVJ_TEST) \
  N(K2M_HVJ_RC) \
  N(K2M_HVJ_RC_TEST) \
  N(K2M_HVJ_DEV) \
  N(K2M_HVJ_DEV_TEST) \
  V(ECK_GLOBAL_GROUP, 0x3000) \
  N(K2M_QU_LIVE) \
  N(K2M_QU_TEST) \
  N(K2M_QU_RC) \
  N(K2M_QU_RC_TEST) \
  N(K2M_QU_DEV) \
  N(K2M_QU_DEV_TEST) \
  N(K2M_RU_LIVE) \
  N(K2M_RU_TEST) \
  N(K2M_RU_RC) \
  N(K2M_RU_RC_TEST) \
  N(K2M_RU_DEV) \
  N(K2M_RU_DEV_TEST) \
  V(ECK_DX_CAPTURE_GROUP, 0x10000) \
  E(ECK_BLUESTACKS) \
  E(ECK_HV_LAUNCHER) \
  E(ECK_ZORLI_LAUNCHER) \
  E(ECK_KORR2M) \
  E(ECK_MAX)
// clang-format on

#define VESK_GAME_KEY_NAMED_ENTRY(name) ECK_##name,
#define VESK_GAME_KEY_NAMED_TEXT(name) "ECK_" #name ", "

enum GameKey : int32_t {
  VESK_GAME_KEY_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE, VESK_GAME_KEY_NAMED_ENTRY)
};
VESK_PRINTABLE_ENUM(GameKey,
                    VESK_GAME_KEY_LIST(VESK_ENUM_TEXT,
                                       VESK_ENUM_VALUE_TEXT,
                                       VESK_GAME_KEY_NAMED_TEXT))

// clang-format off
#define VESK_GAME_TYPE_LIST(E, V) \
  V(EGT_NULL, 0) E(EGT_K1) E(EGT_K2) E(EGT_TS) E(EGT_QL) E(EGT_K2M) E(EGT_MRRW) \
  E(EGT_PXM) E(EGT_ZH3) E(EGT_T2) E(EGT_KORRCLASSIC) E(EGT_KW) E(EGT_MAX)
// clang-format on

enum GameType : int32_t { VESK_GAME_TYPE_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };
VESK_PRINTABLE_ENUM(GameType, VESK_GAME_TYPE_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))

// The game title of a key (any 32-bit number) by fixed key ranges; EGT_NULL
// for ECK_NULL, the group markers, the special keys and unknown numbers.
// Pure; called per frame.
GameType GameTypeFromKey(int32_t key);

// The key of the current numbering (capture-info header version 40) from a
// key written by a capture module with an older header: version 20 shifts
// some ranges, version 30 renumbers keys 1-36 by a table and moves every other
// key by 24; any other version leaves the key unchanged. Pure.
int32_t NormalizeGameKey(int32_t key, uint32_t header_version);

// One game key name as the game clients write it, without "ECK_".
struct GameKeyName {
  const char* name;
  GameKey key;
};
inline constexpr size_t kGameKeyNameCount = 102;

// The 102 key names in key order.
const std::array<GameKeyName, kGameKeyNameCount>& GameKeyNameTable();

// The key named `name`, compared without regard to (ASCII) letter case and as
// a whole name; ECK_NULL (0) for an empty or unknown name.
GameKey GameKeyFromName(std::string_view name);

// "GameKey::ECK_K2M_RU_LIVE (12295)"; an unnamed value as its number.
std::string GameKeyToString(int32_t key);
// "GameType::EGT_K2M (5)"; an unnamed value as its number.
std::string GameTypeToString(int32_t type);

}  // namespace vesk

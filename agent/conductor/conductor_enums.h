#pragma once

// The room-side enumerations of a Conductor: why a room is left, the room's
// state at the gateway and the room's type. All printable (EnumToString).

#include <cstdint>
#include <string>

#include "common/src/enum_names.h"

namespace vesk {

// Why a room is being left; sent to the gateway as ReasonCode.
// clang-format off
#define VESK_LEAVEROOM_REASON_LIST(E, V) \
  E(LRR_AGENT_STOP_CLIENT)               \
  E(LRR_WEBRTC_DISCONNECT)               \
  E(LRR_WEBRTC_TIMEOUT)                  \
  E(LRR_ACCOUNT_CHANGE)                  \
  E(LRR_INIT_CAPTURE_FAIL)               \
  E(LRR_PROCESS_NOT_EXIST)
// clang-format on

enum LEAVEROOM_REASON : int32_t { VESK_LEAVEROOM_REASON_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };
VESK_PRINTABLE_ENUM(LEAVEROOM_REASON,
                    VESK_LEAVEROOM_REASON_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))

// Progress of a room at the gateway.
// clang-format off
#define VESK_GAME_ROOM_STATE_LIST(E, V) \
  V(GRS_INIT, 0x00)                     \
  E(GRS_ERROR)                          \
  E(GRS_MAKE_ROOMGROUP)                 \
  E(GRS_MAKING_ROOMGROUP)               \
  E(GRS_MAKE_ROOM)                      \
  E(GRS_MAKING_ROOM)                    \
  V(GRS_IN_ROOM, 0x10)                  \
  E(GRS_LEAVE_ROOMGROUP)                \
  E(GRS_LEAVING_ROOMGROUP)              \
  E(GRS_LEAVE_ROOM)                     \
  E(GRS_LEAVING_ROOM)                   \
  V(GRS_PEER_CONNECT, 0x20)             \
  E(GRS_PEER_CONNECTING)                \
  E(GRS_PEER_CONNECTED)                 \
  E(GRS_APP_MODE_STAND_BY)              \
  E(GRS_APP_JOINING_ROOM)
// clang-format on

enum GameRoomState : int32_t { VESK_GAME_ROOM_STATE_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };
VESK_PRINTABLE_ENUM(GameRoomState, VESK_GAME_ROOM_STATE_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))

// The kind of room; viewer input is ignored in a web-share room.
// clang-format off
#define VESK_ROOM_TYPE_LIST(E, V)   \
  V(VESK_ROOM_TYPE_NONE, -1)        \
  V(VESK_ROOM_TYPE_APP, 0)          \
  E(VESK_ROOM_TYPE_WEB_SHARE)       \
  E(VESK_ROOM_TYPE_PASS_AUTH)       \
  E(VESK_ROOM_TYPE_APP_MULTI)       \
  E(VESK_ROOM_TYPE_WEB)             \
  E(VESK_ROOM_TYPE_MAX)
// clang-format on

enum VESK_ROOM_TYPE : int32_t { VESK_ROOM_TYPE_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };
VESK_PRINTABLE_ENUM(VESK_ROOM_TYPE, VESK_ROOM_TYPE_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))

std::string LeaveRoomReasonToString(int32_t value);
std::string GameRoomStateToString(int32_t value);
std::string RoomTypeToString(int32_t value);

}  // namespace vesk

#include "agent/conductor/conductor_enums.h"

namespace vesk {

std::string LeaveRoomReasonToString(int32_t value) {
  return EnumToString<LEAVEROOM_REASON>(value);
}

std::string GameRoomStateToString(int32_t value) {
  return EnumToString<GameRoomState>(value);
}

std::string RoomTypeToString(int32_t value) {
  return EnumToString<VESK_ROOM_TYPE>(value);
}

}  // namespace vesk

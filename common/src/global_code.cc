#include "common/src/global_code.h"

#include "common/src/agent_enums.h"

namespace vesk {

std::string GlobalCodeToString(int32_t code) {
  return EnumToString<GlobalCode>(code);
}

std::ostream& operator<<(std::ostream& os, GlobalCode code) {
  return os << EnumToString(code);
}

std::string EventMessageTypeToString(int32_t value) {
  return EnumToString<EventMessageType>(value);
}

std::string ViewTypeToString(int32_t value) {
  return EnumToString<VESK_VIEW_TYPE>(value);
}

}  // namespace vesk

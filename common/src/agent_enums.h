#pragma once

// Small printable enumerations of the agent foundation.

#include <cstdint>
#include <string>

#include "common/src/enum_names.h"

namespace vesk {

// Event type of the event packets sent to the local proxy.
// clang-format off
#define VESK_EVENT_MESSAGE_TYPE_LIST(E, V)  \
  V(kUndefined, 0)                          \
  V(kEventDebug, 1)                         \
  V(kEventUpdateGameStatus, 101)            \
  V(kEventQuitAgent, 201)                   \
  V(kEventStreamingStart, 301)              \
  E(kEventStreamingEnd)                     \
  V(kEventError, 401)                       \
  V(kNotifyStartGameRequest, 501)           \
  E(kCommandStartGameResponse)
// clang-format on

enum EventMessageType : int32_t { VESK_EVENT_MESSAGE_TYPE_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };
VESK_PRINTABLE_ENUM(EventMessageType,
                    VESK_EVENT_MESSAGE_TYPE_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))

// The viewer's kind, given by the gateway when a viewer joins a room.
// clang-format off
#define VESK_VIEW_TYPE_LIST(E, V)     \
  V(VESK_VIEW_TYPE_NONE, -1)          \
  V(VESK_VIEW_TYPE_MOBILE, 0)         \
  E(VESK_VIEW_TYPE_WEB)
// clang-format on

enum VESK_VIEW_TYPE : int32_t { VESK_VIEW_TYPE_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };
VESK_PRINTABLE_ENUM(VESK_VIEW_TYPE, VESK_VIEW_TYPE_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))

std::string EventMessageTypeToString(int32_t value);
std::string ViewTypeToString(int32_t value);

}  // namespace vesk

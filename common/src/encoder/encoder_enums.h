#pragma once

// Printable error enumerations of the hardware encoders: the failure reasons
// of the encoder sessions and devices (thrown and printed), and the result of
// one hardware encode step.

#include <cstdint>
#include <ostream>
#include <string>

#include "common/src/enum_names.h"

namespace vesk {

// clang-format off
#define VESK_ENCODER_ERROR_REASON_LIST(E, V)    \
  V(ERR_UNSUPPORTED_FEATURE, -11)               \
  V(ERR_FAILED_CREATE_MAIN_SESSION, -10)        \
  V(ERR_FAILED_CREATE_ENCODER, -9)              \
  V(ERR_INVALID_PARAM, -8)                      \
  V(ERR_DEVICE_NOT_FOUND, -7)                   \
  V(ERR_FAILED_D3D11_CREATE_DEVICE, -6)         \
  V(ERR_FAILED_ENUM_ADAPTERS, -5)               \
  V(ERR_FAILED_CREATE_DXGI_FACTORY, -4)         \
  V(ERR_NOT_SUPPORT_VERSION, -3)                \
  V(ERR_MODULE_NOT_FOUND, -2)                   \
  V(ERR_UNKNOWN, -1)                            \
  V(ERR_SUCCESS, 0)

#define VESK_ENCODE_REASON_LIST(E, V)           \
  V(FAILED_MAP, -8)                             \
  V(FAILED_ENCODE, -7)                          \
  V(INVALID_CALLBACK, -6)                       \
  V(INVALID_ENCODER, -5)                        \
  V(INVALID_BUFFER_SIZE, -4)                    \
  V(INVALID_CONTEXT, -3)                        \
  V(INVALID_RESOURCE, -2)                       \
  V(UNKNOWN, -1)                                \
  V(SUCCESS, 0)                                 \
  V(NO_OUTPUT, 1)
// clang-format on

enum ENCODER_ERROR_REASON : int32_t {
  VESK_ENCODER_ERROR_REASON_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE)
};
VESK_PRINTABLE_ENUM(ENCODER_ERROR_REASON,
                    VESK_ENCODER_ERROR_REASON_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))

// Scoped: its enumerator names (SUCCESS, UNKNOWN, ...) are too common to
// share the namespace with other enumerations.
enum class REASON : int32_t { VESK_ENCODE_REASON_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };
VESK_PRINTABLE_ENUM(REASON, VESK_ENCODE_REASON_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))

// Writes "ENCODER_ERROR_REASON::ERR_UNKNOWN (-1)" (or the bare number).
inline std::ostream& operator<<(std::ostream& out, ENCODER_ERROR_REASON reason) {
  return out << EnumToString(reason);
}

}  // namespace vesk

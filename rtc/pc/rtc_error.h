#pragma once

// The error every refused call of the real-time layer returns.

#include <string>
#include <utility>

namespace rtc {

enum class RTCErrorType {
  NONE = 0,
  UNSUPPORTED_OPERATION = 1,
  UNSUPPORTED_PARAMETER = 2,
  INVALID_PARAMETER = 3,
  INVALID_RANGE = 4,
  SYNTAX_ERROR = 5,
  INVALID_STATE = 6,
  INVALID_MODIFICATION = 7,
  NETWORK_ERROR = 8,
  RESOURCE_EXHAUSTED = 9,
  INTERNAL_ERROR = 10,
};

class RTCError {
 public:
  RTCError() = default;
  RTCError(RTCErrorType type, std::string message) : type_(type), message_(std::move(message)) {}
  static RTCError OK() { return RTCError(); }
  RTCErrorType type() const { return type_; }
  const char* message() const { return message_.c_str(); }
  bool ok() const { return type_ == RTCErrorType::NONE; }

 private:
  RTCErrorType type_ = RTCErrorType::NONE;
  std::string message_;
};

}  // namespace rtc

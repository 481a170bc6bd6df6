#pragma once

// The exception the hardware encoders' encode steps throw; the encoder
// adapter's Encode catches it, logs it and answers an encoder failure.

#include <exception>
#include <string>

#include "rtc/base/location.h"

namespace webrtc {

class EncoderException : public std::exception {
 public:
  EncoderException(std::string message, const rtc::Location& location)
      : message_(std::move(message)), location_(location) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const rtc::Location& location() const { return location_; }
  // "function@file:line".
  std::string LocationText() const;

 private:
  std::string message_;
  rtc::Location location_;
};

}  // namespace webrtc

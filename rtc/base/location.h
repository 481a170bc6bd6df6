#pragma once

namespace rtc {

// Where a message or task was posted from; kept with every pending message so
// that a stuck or misrouted message can be traced back to its sender.
struct Location {
  const char* function = "";
  const char* file = "";
  int line = 0;
};

}  // namespace rtc

#define RTC_FROM_HERE (::rtc::Location{__func__, __FILE__, __LINE__})

#pragma once

#include <functional>
#include <string>

namespace rtc {

// Where the real-time layer writes its log lines (each a whole line with its
// level word, e.g. "Warning: ..."). Default: standard error. Thread-safe.
void SetPeerConnectionLogSink(std::function<void(const std::string& line)> sink);
void PcLog(const std::string& line);

}  // namespace rtc

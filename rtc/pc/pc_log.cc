#include "rtc/pc/pc_log.h"

#include <cstdio>
#include <mutex>

namespace rtc {
namespace {
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

void SetPeerConnectionLogSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Sink() = std::move(sink);
}

void PcLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (Sink())
    Sink()(line);
  else
    std::fprintf(stderr, "[rtc] %s\n", line.c_str());
}

}  // namespace rtc

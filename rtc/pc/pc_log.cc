#include "rtc/pc/pc_log.h"

#include <cstdio>

#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"

namespace rtc {
namespace {
struct LogSink {
  Mutex mutex;
  std::function<void(const std::string&)> sink RTC_GUARDED_BY(mutex);
};
LogSink& Log() {
  static LogSink log;
  return log;
}
}  // namespace

void SetPeerConnectionLogSink(std::function<void(const std::string& line)> sink) {
  LogSink& log = Log();
  MutexLock lock(&log.mutex);
  log.sink = std::move(sink);
}

void PcLog(const std::string& line) {
  LogSink& log = Log();
  MutexLock lock(&log.mutex);
  if (log.sink)
    log.sink(line);
  else
    std::fprintf(stderr, "[rtc] %s\n", line.c_str());
}

}  // namespace rtc

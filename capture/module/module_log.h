#pragma once

#include <cstddef>
#include <sstream>
#include <string>

namespace vesk::capture {

// The module's own log: "vlog" + label + "_" + pid + ".log" in the private
// temporary folder, opened once per process for appending (shared with other
// writers); standard output when it cannot be opened. Each line is
// "[YYYY-MM-DD HH:MM:SS.mmm]" followed by the text, written whole with one
// write call, so lines of several threads never mix. Only the newest few of
// the label's logs are kept (one is written per game start): older ones go
// when a log is opened, unless their game still runs.
void OpenModuleLog(const char* label);
// Removes the label's logs in `dir` ("vlog<label>_<pid>.log") beyond the
// `keep` newest, except those of processes that still run.
void PruneModuleLogs(const std::string& dir, const char* label, size_t keep);
void CloseModuleLog();

// One log line: append text with <<; written when the object goes away.
//   ModuleLogLine() << "find lib";
class ModuleLogLine {
 public:
  ModuleLogLine() = default;
  ModuleLogLine(const ModuleLogLine&) = delete;
  ModuleLogLine& operator=(const ModuleLogLine&) = delete;
  ~ModuleLogLine();

  template <class T>
  ModuleLogLine& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  std::ostringstream text_;
};

// Log-once gate for a run of failures: Fire() is true once until Reset().
class LogOnce {
 public:
  bool Fire() { return armed_ ? (armed_ = false, true) : false; }
  void Reset() { armed_ = true; }

 private:
  bool armed_ = true;
};

}  // namespace vesk::capture

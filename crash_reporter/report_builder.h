#pragma once

// The two documents the reporter sends: run information ("app", "session",
// "os", "device") and the crash document (those, "system", an optional
// "gameEngine" and "crash"). One builder per report.

#include <atomic>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "crash_reporter/records.h"
#include "crash_reporter/sys_info.h"

namespace hvcr {

enum ReportKind : int {
  kMinidump = 0,
  kStacktrace = 1,
  kSampled = 2,
};

// Who the reports come from.
struct ReportSource {
  std::string app_id;
  std::string device_id;
};

class ReportBuilder {
 public:
  // `record` is the described execution; the "session" section fills its
  // start time when empty (the caller keeps the record consistent). The CPU
  // load is measured from construction on.
  ReportBuilder(ReportSource source, AppRecord* record, const SysInfo* sys_info);

  std::string extra_text;  // the application's extra data (JSON text)
  std::string log;         // a log that goes with the crash
  void SetUserNote(std::string_view note);
  // The crash data: one string, `text` up to its first NUL.
  void SetData(std::string_view text);
  void SetUnrealContext(std::string_view text);

  std::string BuildRunInfoDocument();
  std::string BuildCrashDocument(ReportKind kind,
                                 const std::string& crash_time,
                                 bool is_handled,
                                 const Json::Value& breadcrumbs,
                                 bool with_ip_list);

  // The busy share (0-100) of all processors since the builder was made
  // (at least 500 ms: it sleeps for the rest); the previous value when the
  // times cannot be read or another thread samples at the same moment.
  float SampleCpuUsage();

 private:
  Json::Value BuildAppSection() const;
  Json::Value BuildSessionSection();
  Json::Value BuildOsSection() const;
  Json::Value BuildSystemSection(bool with_ip_list);
  Json::Value BuildCpuSection();
  Json::Value BuildCrashSection(ReportKind kind,
                                const std::string& crash_time,
                                bool is_handled,
                                const Json::Value& breadcrumbs) const;

  ReportSource source_;
  AppRecord* record_;
  const SysInfo* sys_info_;
  Json::Value game_engine_{0};
  std::string user_note_;
  Json::Value data_;
  CpuTimes previous_;
  bool have_previous_ = false;
  float usage_ = 0;
  uint64_t last_sample_ms_ = 0;
  std::atomic<int> sampler_count_{0};
};

// The architecture texts of the reports.
const char* ArchitectureText(uint16_t code);

}  // namespace hvcr

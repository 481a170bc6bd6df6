#pragma once

// The reporter core: one process-wide state and the operations behind the
// exported functions. Texts are UTF-8. Calls from the host may come from any
// thread; the properties refresh thread runs beside them. One internal lock
// guards the state that both touch (never held over a network request or in
// the crash handler).

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "crash_reporter/breadcrumbs.h"
#include "crash_reporter/records.h"
#include "crash_reporter/report_builder.h"
#include "crash_reporter/sys_info.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace Json {
class Value;
}

namespace hvcr {

class HvcrPlugin {
 public:
  // The one instance of the process (never destroyed).
  static HvcrPlugin& Get();

  bool Initialize(const std::string& app_id,
                  const std::string& project_name,
                  const std::string& ue4_dump_path);
  bool InitCrashReporter(const std::string& app_id,
                         const std::string& project_name,
                         const std::string& ue4_dump_path,
                         const std::string& app_version,
                         const std::string& execution_guid);
  bool OnetimeSendCrashReport(const std::string& project_name,
                              const std::string& ue4_dump_path,
                              const std::string& user_note);
  bool Pause();
  bool Resume();
  // Removes the crash handler for good: a later resume does not bring it back.
  void Stop();
  bool UpdateAppVersion(const std::string& app_version, const std::string& app_build_number);
  bool SetExtraData(const char* text);
  bool LoadExtraDataFile(const std::string& path);
  // Fetches and applies the server properties; true unless they disable the reporter.
  bool LoadServerProperties();
  // The breadcrumb of a host text (no checks of its own).
  void AddBreadcrumb(std::string_view text, BreadcrumbType type);
  // A 5xx answer's breadcrumb, under the same checks as the host's own.
  void AddUploadFailureBreadcrumb(const std::string& text);
  // The handled-exception report of a host text.
  bool SaveExceptionInfo(std::string_view text);

  // The exported InitCrashReporter's verdict: whether the other exports
  // may run at all.
  bool initialized() const { return is_initialized_; }
  void set_initialized(bool initialized) { is_initialized_ = initialized; }
  // Started by a successful initialisation; paused by Pause or the server.
  bool started() const { return is_started_; }
  bool paused() const { return is_paused_; }

  std::string execution_id() const;
  std::string data_directory() const;

 private:
  HvcrPlugin();

  bool InitializeLocked(const std::string& app_id,
                        const std::string& project_name,
                        const std::string& ue4_dump_path) RTC_REQUIRES(init_mutex_);
  // The current run's record: machine, host version, id and start time.
  AppRecord DescribeRun();
  bool RegistryWork();
  bool RegistryWorkUe4(const std::string& project_name);
  bool SaveRegDumpDate(uint64_t file_time);
  // The stored date, or the current time (and *stored false) when none is.
  uint64_t LoadRegDumpDate(bool* stored = nullptr);
  bool SaveExecutionFile();
  bool LoadExecutionFile(const std::string& path);
  bool InitExceptionHandlerLocked() RTC_REQUIRES(mutex_);
  bool ApplyServerProperties(const Json::Value& document);
  void StartRefreshThread();
  bool SendRunInfoReport();
  enum SendResult { kConfirmed, kRefused, kKept, kNoAnswer, kNotSent };
  // Posts a stored report; it is removed once the server has taken it
  // (2xx) or refused it for good (4xx), else kept for a later start.
  SendResult SendReport(const char* server_path, const std::string& file_path);
  void SendCrashReport(const std::string& file_path);
  // Sends the reports that earlier runs could not deliver, oldest first.
  void ResendStoredReports(const std::string& dir);

  // Reports of stored crashes.
  ReportKind DrawCrashKind();
  bool DrawKeeps(int rate);
  void ProcessCrashPackets();
  bool ProcessCrashPacketsUe4(const std::string& folder,
                              bool sent_before,
                              uint64_t lower_bound,
                              uint64_t now,
                              int depth);
  bool ProcessCrashPacketUe4(const std::string& crash_folder, const std::string& user_note);
  bool LoadCrashedExecution(const std::string& id, bool with_prefix);
  void RemoveExecutionFiles(const std::string& id, bool log);
  std::string WriteCrashDumpReportFile(const std::string& directory,
                                       const std::string& dump_name,
                                       const std::string& crashed_id,
                                       bool ue4,
                                       const std::string& user_note,
                                       ReportKind kind);
  bool SaveNoDumpReport(const std::string& text);
  // The handled form (true) or the no-dump form of a trace report.
  bool SaveTraceReport(std::string_view text, bool handled);
  // What a report needs of the state, taken under the lock.
  struct Snapshot {
    AppRecord record;
    ReportSource from;
    std::string dir;
    std::string execution_id;
    std::string extra;
    std::string app_start_time;
  };
  Snapshot TakeSnapshot(bool clear_start_time);
  // The start time a report's "session" section filled in stays with the record.
  void KeepStartTime(const AppRecord& record);
  bool SaveExceptionInfoUe4(const std::string& text,
                            const std::string& crashed_id,
                            const std::string& crash_folder,
                            const std::string& dump_path,
                            const std::string& user_note);
  void AddUe4Inputs(const std::string& crash_folder, ReportBuilder* builder);
  std::string BuildTraceDocument(ReportBuilder* builder,
                                 const std::string& crash_time,
                                 bool is_handled);
  std::shared_ptr<BreadcrumbStore> store() const;
  ReportSource source() const;

  // Flags and server properties: single words that every export and the
  // refresh thread read without the lock.
  std::atomic<bool> is_initialized_{false};
  std::atomic<bool> is_started_{false};
  std::atomic<bool> is_paused_{false};
  std::atomic<bool> is_ue4_mode_{false};
  std::atomic<bool> is_live_{true};
  std::atomic<int> sampling_rate_{100};
  std::atomic<int> handled_exception_sampling_rate_{0};

  // One initialisation or one-time send at a time.
  vesk::platform::Mutex init_mutex_ RTC_ACQUIRED_BEFORE(mutex_);
  // The state below; never held over a network request.
  mutable vesk::platform::Mutex mutex_;
  std::string app_id_ RTC_GUARDED_BY(mutex_);
  std::string device_id_ RTC_GUARDED_BY(mutex_);
  std::string app_start_time_ RTC_GUARDED_BY(mutex_);
  std::string data_directory_ RTC_GUARDED_BY(mutex_);
  std::string extra_data_path_ RTC_GUARDED_BY(mutex_);
  std::string execution_id_ RTC_GUARDED_BY(mutex_);
  std::string extra_text_ RTC_GUARDED_BY(mutex_);
  AppRecord app_record_ RTC_GUARDED_BY(mutex_);
  std::shared_ptr<BreadcrumbStore> store_ RTC_GUARDED_BY(mutex_);
  bool stopped_ RTC_GUARDED_BY(mutex_) = false;
  bool refresh_started_ RTC_GUARDED_BY(mutex_) = false;
  int64_t last_handled_time_ RTC_GUARDED_BY(mutex_) = 0;
  int64_t last_no_dump_time_ RTC_GUARDED_BY(mutex_) = 0;
  std::mt19937_64 random_ RTC_GUARDED_BY(mutex_);
  SysInfo sys_info_;
};

}  // namespace hvcr

#pragma once

// The report-server client: uploads the crash dump and the log files of the
// private temporary folder in the report format (a header, an optional
// description block, one block per file and an end block; every integer
// u32 little-endian) and reads the server's 8-byte answer. The stream runs
// over TLS through libcurl with the server's certificate checked, and every
// wait is bounded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// Result codes (the report window tells success from failure only).
enum LogReportResult : int {
  kReportOk = 0,
  kReportResolveFailed = 1,
  kReportSocketFailed = 2,
  kReportConnectFailed = 3,
  kReportSetOptionFailed = 4,
  kReportSendFailed = 5,
  kReportWrongAnswer = 6,
  kReportClosed = 7,
  kReportShutdownFailed = 8,
  kReportBadPattern = 9,
  kReportNoMac = 10,
  // Nothing to send: no connection is made and nothing counts as sent.
  kReportNothingToSend = 11,
};

inline constexpr uint32_t kReportUploadType = 3777;
inline constexpr uint32_t kReportDescriptionBlock = 1001;
inline constexpr uint32_t kReportFileBlock = 2001;
inline constexpr uint32_t kReportEndBlock = 3001;
inline constexpr size_t kReportBufferSize = 102400;
inline constexpr uint64_t kReportMaxFileSize = 134217728;  // 128 MiB

// Which server: the LogReportServerIP override (2), the RC host for the RC
// and OP presets (2 and 0), else the live host (3). The port is "13303".
struct ReportServerChoice {
  std::string host;
  std::string port = "13303";
  int choice = 3;
};
ReportServerChoice ChooseReportServer(const std::u16string& ip_override,
                                      int environment_index,
                                      const std::string& rc_host,
                                      const std::string& live_host);

struct ReportOptions {
  std::string host = "127.0.0.1";
  std::string port = "13303";
  std::string ca_file;  // empty: the system's trusted certificates
  std::string folder;   // where "vesk.dmp" and the logs are
  std::string version_label;
  std::optional<std::string> mac_text;  // nullopt: no text to be had
  bool unencrypted_logs = false;
  std::u16string description;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds send_timeout{3000};
  std::chrono::milliseconds answer_timeout{15000};
  // When set and it turns true (the window asking the upload to end), every
  // wait ends within a tenth of a second and the upload fails.
  const std::atomic<bool>* cancel = nullptr;
};

// The header bytes (with the description block when there is a description).
std::vector<uint8_t> BuildReportHeader(const std::string& version_label,
                                       const std::string& mac_text,
                                       bool unencrypted_logs,
                                       const std::string& description_utf8);
// The head of a file block (before the file's bytes).
std::vector<uint8_t> BuildFileBlockHead(const std::string& name, uint32_t size);

// The files an upload sends, in order: "vesk.dmp", then (unless dump_only)
// "v1*.log", "vldr*.log" and "vlog*.log", each pattern's matches by name.
// Only regular files (no links) with 0 < size <= 128 MiB; bigger ones are
// logged "SendFileToReportServer:File too big" and left out.
std::vector<std::string> ReportFiles(const std::string& folder, bool dump_only);

// The start-up report: only when the server choice is 2, the dump a
// previous run left, with the description "DMP", on a thread of its own
// (not waited for). Answers whether the thread was started.
bool StartStatReport(int server_choice, ReportOptions options);

// Uploads and answers a result code. With dump_only only the dump is sent,
// and it is deleted once the server has confirmed the upload.
int LogReport(const ReportOptions& options, bool dump_only);

}  // namespace vesk

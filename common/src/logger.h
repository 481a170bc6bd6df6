#pragma once

// The agent's three logs: the main log "N", the signaling-traffic log "P" and
// the ping log "Ping". Each writes one line per log statement,
// "[YYYY-MM-DD HH:MM:SS.mmm]" + text, into "v1a<name>.log" in the private
// temporary folder (or, for the main log in console mode, to standard
// output). Unless `is_unencrypt` is set, each line is encrypted with
// AES-128-ECB (PKCS#7) under a key made of the MAC text and the configured
// `log_key_suffix`, and written as one base64 line. A file that has grown
// past its threshold (1 MiB for "Ping", else 16 MiB) is moved to
// "v1a<name>2.log" when it is opened and when a write crosses the threshold.
//
// Usage: LOG_MAIN << "Info: started " << n;  LOG_PACKET << ...;  LOG_PING << ...
// Texts carry their own level word ("Error: ", "Warning: ", "Info: ").
// All operations are thread-safe; a line is always written whole. A line the
// file cannot take (a full disk) is kept, in order with the later ones, and
// written once the file takes lines again (at most 2000 lines or 1 MiB are
// kept; beyond that the oldest go and a count of them is written instead);
// the file never holds part of a line.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/base/mutex.h"

namespace vesk {

using LogKey = std::array<uint8_t, 16>;

// The log key of a MAC text ("00:1A:2B:3C:4D:5E") and a four-hex-digit
// suffix: the 16 hex digits decoded into the first 8 bytes, 8 zero bytes
// after them. Nothing when either text is malformed.
std::optional<LogKey> MakeLogKey(std::string_view mac_text, std::string_view key_suffix);

// Encrypts one log line (without its line feed) the way encrypted files hold
// it: base64 of AES-128-ECB/PKCS#7 of the line and one NUL byte.
std::string EncryptLogLine(const LogKey& key, std::string_view line);

// Where and how a logger writes; by default taken from the settings.
struct LoggerConfig {
  std::string directory;                  // with a trailing '/'
  bool encrypt = true;                    // !is_unencrypt
  std::string key_suffix;                 // log_key_suffix
  std::function<std::string()> mac_text;  // GetMacAddressText
  std::function<int64_t()> now_ms;        // ms since the UNIX epoch
  uint64_t threshold_bytes = 0;           // 0: by name (1 MiB / 16 MiB)
};
// The configuration Open() uses when none was set: the settings, the private
// temporary folder, the MAC text and the system clock.
LoggerConfig DefaultLoggerConfig();

class Logger {
 public:
  explicit Logger(std::string name);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces the configuration used by later Open() calls (tests).
  void SetConfig(LoggerConfig config);

  // Opens in console mode (standard output) or file mode. False when the
  // file cannot be opened, or when encryption is on and the MAC text or the
  // key suffix is missing or malformed (the reason goes to stderr).
  bool Open(bool console_mode);
  // Writes `text` as one log line; nothing when not open.
  void Write(std::string_view text);
  // Writes the text held by `stream`; returns it.
  std::ostream& Write(std::ostringstream& stream);
  void Close();
  // Only when the file is open: Close(), then Open() in the stored mode, so
  // that everything is on disk and a large file is rolled over.
  void Reopen();
  // For the crash handler: closes the file without taking the lock.
  // Async-signal-safe.
  void CloseForCrash() RTC_NO_THREAD_SAFETY_ANALYSIS;

  bool is_open() const;
  const std::string& name() const { return name_; }
  // Full paths of the file and of its rollover file (empty before Open()).
  std::string file_path() const;
  std::string second_file_path() const;

 private:
  struct State;
  bool OpenLocked(bool console_mode) RTC_REQUIRES(mutex_);
  void CloseLocked() RTC_REQUIRES(mutex_);
  // Writes one ready line; on failure cuts off what of it the file took.
  bool WriteLine(int fd, const std::string& out) RTC_REQUIRES(mutex_);
  // The kept lines first, in order; false when one still does not fit.
  bool WriteHeldLines(int fd) RTC_REQUIRES(mutex_);
  void Hold(std::string out) RTC_REQUIRES(mutex_);

  const std::string name_;
  mutable platform::Mutex mutex_;
  // Only its atomic descriptor is touched without the lock (CloseForCrash).
  const std::unique_ptr<State> state_ RTC_PT_GUARDED_BY(mutex_);
};

Logger& MainLog();
Logger& PacketLog();
Logger& PingLog();

// The calling thread's line stream.
std::ostringstream& ThreadLogStream();

// Opens the three logs as start-up does: the main log in `console_mode`, the
// others in file mode. False when the main or the traffic log fails (then all
// three are closed); a failed ping log is not fatal.
bool OpenAllLogs(bool console_mode);
void CloseAllLogs();
void ReopenAllLogs();
// For the crash handler (async-signal-safe).
void CloseAllLogsForCrash();

// One log statement: empties the thread's line stream, collects the text and
// writes it to `logger` at the end of the full expression.
class LogStatement {
 public:
  explicit LogStatement(Logger& logger);
  ~LogStatement();
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;
  std::ostream& stream() { return *stream_; }

 private:
  Logger& logger_;
  std::ostringstream* stream_;
  std::unique_ptr<std::ostringstream> nested_;  // a statement inside a statement
};

// Removes secrets from a signaling message before it reaches the traffic
// log: TURN credentials (JSON "credential", "user_name", "username",
// "password"), SDP "a=ice-pwd:" values, security codes, tokens, premaster
// secrets and session secrets in XML elements. Each secret becomes "***".
std::string RedactSecrets(std::string_view message);

}  // namespace vesk

#define LOG_MAIN ::vesk::LogStatement(::vesk::MainLog()).stream()
#define LOG_PACKET ::vesk::LogStatement(::vesk::PacketLog()).stream()
#define LOG_PING ::vesk::LogStatement(::vesk::PingLog()).stream()

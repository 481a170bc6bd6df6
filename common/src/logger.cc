#include "common/src/logger.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>

#include "common/src/base64.h"
#include "common/src/config_values.h"
#include "common/src/utilities.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/scoped_ptr.h"
#include "platform/base/temp_dir.h"

namespace vesk {
namespace {

constexpr uint64_t kPingThreshold = 1048576;      // 1 MiB
constexpr uint64_t kDefaultThreshold = 16777216;  // 16 MiB
// Lines kept while the file cannot take them (a full disk), at most.
constexpr size_t kMaxHeldLines = 2000;
constexpr size_t kMaxHeldBytes = 1 << 20;

// AES-128 in ECB mode with PKCS#7 padding, its key set once per open.
using LogCipher = platform::ScopedPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

LogCipher MakeLogCipher(const LogKey& key) {
  LogCipher cipher(EVP_CIPHER_CTX_new());
  if (cipher &&
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1)
    cipher.reset();
  return cipher;
}

// The descriptor of an open log sits in an atomic rather than a ScopedFd,
// because the crash path closes it without taking the lock; this is its one
// closer, and async-signal-safe.
void CloseHeld(std::atomic<int>* slot) {
  const int fd = slot->exchange(-1);
  if (fd >= 0)
    ::close(fd);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The base64 text of `line` and a NUL after it, encrypted; nothing when the
// cipher refuses (the line is then lost, never written in the clear).
std::optional<std::string> EncryptWith(EVP_CIPHER_CTX* cipher, std::string_view line) {
  std::string plain(line);
  plain.push_back('\0');
  std::string encrypted(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  // A fresh operation with the key already set.
  if (!cipher || EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(cipher, reinterpret_cast<unsigned char*>(encrypted.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher, reinterpret_cast<unsigned char*>(encrypted.data()) + n, &tail) !=
          1)
    return std::nullopt;
  encrypted.resize(static_cast<size_t>(n) + static_cast<size_t>(tail));
  return Base64Encode(encrypted);
}

// A line as the file holds it: encrypted when the log is, and its line end;
// nothing when the cipher refuses it.
std::optional<std::string> FileLine(bool encrypt, EVP_CIPHER_CTX* cipher, std::string line) {
  if (encrypt) {
    std::optional<std::string> encrypted = EncryptWith(cipher, line);
    if (!encrypted)
      return std::nullopt;
    line = std::move(*encrypted);
  }
  line.push_back('\n');
  return line;
}

// "[YYYY-MM-DD HH:MM:SS.mmm]" of a time in ms since the epoch, local time.
std::string TimeStamp(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof(text), "[%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof(text) - n, ".%03d]", static_cast<int>(ms % 1000));
  return text;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

thread_local int g_statement_depth = 0;

}  // namespace

std::optional<LogKey> MakeLogKey(std::string_view mac_text, std::string_view key_suffix) {
  std::string hex;
  for (char c : mac_text) {
    if (c != ':')
      hex.push_back(c);
  }
  if (hex.size() != 12 || key_suffix.size() != 4)
    return std::nullopt;
  hex.append(key_suffix);
  LogKey key{};
  for (size_t i = 0; i < 8; ++i) {
    int high = HexDigit(hex[2 * i]);
    int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    key[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return key;
}

std::string EncryptLogLine(const LogKey& key, std::string_view line) {
  const LogCipher cipher = MakeLogCipher(key);
  return EncryptWith(cipher.get(), line).value_or(std::string());
}

LoggerConfig DefaultLoggerConfig() {
  LoggerConfig config;
  config.directory = platform::PrivateTempDir();
  config.encrypt = !Settings().is_unencrypt;
  config.key_suffix = Settings().log_key_suffix;
  config.mac_text = &GetMacAddressText;
  config.now_ms = &SystemNowMs;
  return config;
}

struct Logger::State {
  bool config_set = false;
  LoggerConfig config;  // the one of the last Open()
  bool console_mode = false;
  bool console_allocated = false;
  std::atomic<int> fd{-1};
  bool encrypt = false;
  LogKey key{};
  LogCipher cipher;
  uint64_t size = 0;
  uint64_t threshold = kDefaultThreshold;
  std::string path;
  std::string second_path;
  // Lines (ready to write, line feed included) that the file could not take
  // yet, oldest first, and how many were dropped beyond the limit.
  std::deque<std::string> held;
  size_t held_bytes = 0;
  uint64_t dropped = 0;
};

Logger::Logger(std::string name) : name_(std::move(name)), state_(std::make_unique<State>()) {}

Logger::~Logger() {
  // The last try for lines that wait builds text, which may throw; a
  // destructor lets nothing out.
  try {
    Close();
  } catch (...) {
  }
}

void Logger::SetConfig(LoggerConfig config) {
  platform::MutexLock lock(&mutex_);
  state_->config = std::move(config);
  state_->config_set = true;
}

namespace {

// Moves a file grown past `threshold` to `second_path`, replacing an older
// one. Failures leave the file where it is (it is then appended to).
void RollOverIfLarge(const std::string& path, const std::string& second_path, uint64_t threshold) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return;
  if (static_cast<uint64_t>(st.st_size) <= threshold)
    return;
  ::unlink(second_path.c_str());
  ::rename(path.c_str(), second_path.c_str());
}

}  // namespace

bool Logger::Open(bool console_mode) {
  platform::MutexLock lock(&mutex_);
  return OpenLocked(console_mode);
}

bool Logger::OpenLocked(bool console_mode) {
  State& s = *state_;
  // Leave whatever was open before.
  CloseHeld(&s.fd);
  s.console_mode = console_mode;
  if (console_mode) {
    s.console_allocated = true;
    return true;
  }
  if (!s.config_set)
    s.config = DefaultLoggerConfig();
  const LoggerConfig& config = s.config;
  if (config.directory.empty()) {
    std::fprintf(stderr, "vesk: log %s: no private folder for the log files\n", name_.c_str());
    return false;
  }
  s.threshold = config.threshold_bytes ? config.threshold_bytes
                                       : (name_ == "Ping" ? kPingThreshold : kDefaultThreshold);
  s.path = config.directory + "v1a" + name_ + ".log";
  s.second_path = config.directory + "v1a" + name_ + "2.log";
  RollOverIfLarge(s.path, s.second_path, s.threshold);

  platform::ScopedFd fd(platform::OpenPrivateFile(s.path, O_WRONLY | O_CREAT | O_APPEND));
  if (!fd.is_valid()) {
    std::fprintf(stderr, "vesk: log %s: cannot open %s: %s\n", name_.c_str(), s.path.c_str(),
                 std::strerror(errno));
    return false;
  }
  struct stat st;
  s.size = ::fstat(fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  s.encrypt = config.encrypt;
  if (s.encrypt) {
    std::string mac = config.mac_text ? config.mac_text() : std::string();
    if (mac.empty()) {
      std::fprintf(stderr, "vesk: log %s: no network adapter address for the log key\n",
                   name_.c_str());
      return false;
    }
    std::optional<LogKey> key = MakeLogKey(mac, config.key_suffix);
    if (!key) {
      std::fprintf(stderr, "vesk: log %s: setting log_key_suffix missing or not 4 hex digits\n",
                   name_.c_str());
      return false;
    }
    s.key = *key;
    s.cipher = MakeLogCipher(s.key);
    // The lines of each open follow an empty line.
    WriteAll(fd.get(), "\n", 1);
    s.size += 1;
  }
  s.fd.store(fd.release());
  return true;
}

void Logger::Write(std::string_view text) {
  platform::MutexLock lock(&mutex_);
  State& s = *state_;
  bool to_console = s.console_mode && s.console_allocated;
  int fd = s.fd.load();
  if (!to_console && (s.console_mode || fd < 0))
    return;
  int64_t now = s.config.now_ms ? s.config.now_ms() : SystemNowMs();
  std::string line = TimeStamp(now);
  line.append(text);
  if (to_console) {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  std::optional<std::string> out = FileLine(s.encrypt, s.cipher.get(), std::move(line));
  if (!out)
    return;
  if (!WriteHeldLines(fd) || !WriteLine(fd, *out)) {
    Hold(std::move(*out));
    return;
  }
  if (s.size <= s.threshold)
    return;
  // The file has grown past its threshold: start a new one.
  CloseHeld(&s.fd);
  RollOverIfLarge(s.path, s.second_path, s.threshold);
  platform::ScopedFd next(platform::OpenPrivateFile(s.path, O_WRONLY | O_CREAT | O_APPEND));
  if (!next.is_valid())
    return;
  struct stat st;
  s.size = ::fstat(next.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (s.encrypt) {
    WriteAll(next.get(), "\n", 1);
    s.size += 1;
  }
  s.fd.store(next.release());
}

bool Logger::WriteLine(int fd, const std::string& out) {
  State& s = *state_;
  if (WriteAll(fd, out.data(), out.size())) {
    s.size += out.size();
    return true;
  }
  // A line the file took only in part is cut off again: the file never holds
  // half a line.
  const int error = errno;
  if (::ftruncate(fd, static_cast<off_t>(s.size)) != 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0)
      s.size = static_cast<uint64_t>(st.st_size);
  }
  if (s.held.empty() && !s.dropped)
    std::fprintf(stderr, "vesk: log %s: cannot write (%s); its lines wait until it can\n",
                 name_.c_str(), std::strerror(error));
  return false;
}

bool Logger::WriteHeldLines(int fd) {
  State& s = *state_;
  while (!s.held.empty()) {
    if (!WriteLine(fd, s.held.front()))
      return false;
    s.held_bytes -= s.held.front().size();
    s.held.pop_front();
  }
  if (s.dropped) {
    std::string line = TimeStamp(s.config.now_ms ? s.config.now_ms() : SystemNowMs()) +
                       "Warning: " + std::to_string(s.dropped) +
                       " log lines were lost while the log could not be written";
    const std::optional<std::string> out = FileLine(s.encrypt, s.cipher.get(), std::move(line));
    if (out && !WriteLine(fd, *out))
      return false;
    s.dropped = 0;
  }
  return true;
}

void Logger::Hold(std::string out) {
  State& s = *state_;
  s.held_bytes += out.size();
  s.held.push_back(std::move(out));
  while (s.held.size() > kMaxHeldLines || s.held_bytes > kMaxHeldBytes) {
    s.held_bytes -= s.held.front().size();
    s.held.pop_front();
    ++s.dropped;
  }
}

std::ostream& Logger::Write(std::ostringstream& stream) {
  Write(stream.str());
  return stream;
}

void Logger::Close() {
  platform::MutexLock lock(&mutex_);
  CloseLocked();
  // Lines a reopen would still write; a close ends them.
  State& s = *state_;
  s.held.clear();
  s.held_bytes = 0;
  s.dropped = 0;
}

void Logger::CloseLocked() {
  State& s = *state_;
  s.console_allocated = false;
  // A last try for the lines that wait.
  if (const int fd = s.fd.load(); fd >= 0)
    WriteHeldLines(fd);
  CloseHeld(&s.fd);
  // The key exists only while the file is open.
  std::memset(s.key.data(), 0, s.key.size());
  s.cipher.reset();
}

void Logger::Reopen() {
  // One step under the lock, so that no other thread's line falls between
  // the close and the open.
  platform::MutexLock lock(&mutex_);
  if (state_->fd.load() < 0)
    return;
  bool console_mode = state_->console_mode;
  CloseLocked();
  OpenLocked(console_mode);
}

void Logger::CloseForCrash() {
  CloseHeld(&state_->fd);
}

bool Logger::is_open() const {
  platform::MutexLock lock(&mutex_);
  return state_->fd.load() >= 0 || (state_->console_mode && state_->console_allocated);
}

std::string Logger::file_path() const {
  platform::MutexLock lock(&mutex_);
  return state_->path;
}

std::string Logger::second_file_path() const {
  platform::MutexLock lock(&mutex_);
  return state_->second_path;
}

// The instances live until the process ends (never destroyed, so that a
// thread still logging at exit finds them).
Logger& MainLog() {
  static Logger* const logger = new Logger("N");
  return *logger;
}

Logger& PacketLog() {
  static Logger* const logger = new Logger("P");
  return *logger;
}

Logger& PingLog() {
  static Logger* const logger = new Logger("Ping");
  return *logger;
}

std::ostringstream& ThreadLogStream() {
  thread_local std::ostringstream stream;
  return stream;
}

bool OpenAllLogs(bool console_mode) {
  bool main_ok = MainLog().Open(console_mode);
  bool packet_ok = PacketLog().Open(false);
  PingLog().Open(false);
  if (!main_ok || !packet_ok) {
    CloseAllLogs();
    return false;
  }
  return true;
}

void CloseAllLogs() {
  MainLog().Close();
  PacketLog().Close();
  PingLog().Close();
}

void ReopenAllLogs() {
  MainLog().Reopen();
  PacketLog().Reopen();
  PingLog().Reopen();
}

void CloseAllLogsForCrash() {
  MainLog().CloseForCrash();
  PacketLog().CloseForCrash();
  PingLog().CloseForCrash();
}

LogStatement::LogStatement(Logger& logger) : logger_(logger) {
  if (g_statement_depth++ > 0) {
    // A log statement while composing another one (a value whose stream
    // output logs): give it a stream of its own.
    nested_ = std::make_unique<std::ostringstream>();
    stream_ = nested_.get();
    return;
  }
  stream_ = &ThreadLogStream();
  stream_->str(std::string());
  stream_->clear();
  stream_->flags(std::ios_base::dec | std::ios_base::skipws);
  stream_->precision(6);
  stream_->fill(' ');
  stream_->width(0);
}

LogStatement::~LogStatement() {
  // A line that cannot be written (no memory, the cipher refused it) is lost:
  // a log statement never ends the program.
  try {
    logger_.Write(stream_->view());
  } catch (...) {
  }
  --g_statement_depth;
}

}  // namespace vesk

// Temporary definitions so that users can link while the implementation is
// written; each moves to its own source file.
#include <json/value.h>

#include "common/src/base64.h"
#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "common/src/log_decoder.h"
#include "common/src/logger.h"
#include "common/src/registry_key.h"
#include "common/src/static_tables.h"
#include "common/src/string_protection.h"
#include "common/src/utilities.h"

namespace vesk {

bool ConfigValues::ParseFile(const std::string&) { return false; }
void ConfigValues::ParseText(std::string_view) {}
bool ConfigValues::Has(const std::string&) const { return false; }
std::string ConfigValues::GetString(const std::string&, const std::string& d) const { return d; }
int ConfigValues::GetInt(const std::string&, int d) const { return d; }
bool ConfigValues::GetBool(const std::string&, bool d) const { return d; }
EnvironmentIndex EnvironmentIndexFromName(std::string_view) { return kEnvNormal; }
static AgentSettings g_settings;
static ConfigValues g_values;
static std::vector<std::string> g_lines;
static std::string g_trials;
const AgentSettings& Settings() { return g_settings; }
AgentSettings& MutableSettingsForStartup() { return g_settings; }
const ConfigValues& GlobalConfigValues() { return g_values; }
std::string GetConfigString(const std::string&, const std::string& d) { return d; }
int GetConfigInt(const std::string&, int d) { return d; }
void AddSupportedRoomType(int) {}
void LoadSettings() {}
void LoadSettingsFrom(const ConfigValues&, AgentSettings*, std::vector<std::string>*) {}
const std::vector<std::string>& SettingsLogLines() { return g_lines; }
void WriteSettingsLog() {}
std::string CheckRequiredSettings(const AgentSettings&) { return {}; }
bool IsValidLogKeySuffix(std::string_view) { return false; }
bool IsValidProtectionGuid(std::string_view) { return false; }
void ReadRegistrySettings() {}
void ReadRegistrySettingsInto(AgentSettings*) {}
std::string FormatOsVersionText(uint32_t, uint32_t, const std::string&, uint32_t,
                                const std::string&) { return {}; }
std::string BuildFieldTrialString(const AgentSettings&) { return {}; }
std::vector<std::string> FieldTrialLogLines(const AgentSettings&) { return {}; }
void ApplyFieldTrials() {}
const std::string& FieldTrialString() { return g_trials; }
bool SplitPath(const std::string&, std::string*, std::string*, char) { return false; }

RegistryKey::RegistryKey(RegistryRoot root, std::u16string_view subkey)
    : root_(root), subkey_(subkey) {}
RegistryKey::~RegistryKey() = default;
int32_t RegistryKey::Open(uint32_t) { return kRegistryFileNotFound; }
int32_t RegistryKey::OpenOrCreate() { return kRegistryFileNotFound; }
void RegistryKey::Close() {}
bool RegistryKey::ReadString(std::u16string_view, std::u16string*) const { return false; }
bool RegistryKey::WriteString(std::u16string_view, std::u16string_view) const { return false; }
bool RegistryKey::ReadDword(std::u16string_view, uint32_t*) const { return false; }
bool RegistryKey::WriteDword(std::u16string_view, uint32_t) const { return false; }
bool RegistryKey::DeleteValue(std::u16string_view) const { return false; }
bool ReadRegistryString(std::u16string_view, std::u16string_view, std::u16string*) { return false; }
bool WriteRegistryString(std::u16string_view, std::u16string_view, std::u16string_view) {
  return false;
}
void DeleteRegistryValue(std::u16string_view, std::u16string_view) {}

std::optional<LogKey> MakeLogKey(std::string_view, std::string_view) { return std::nullopt; }
std::string EncryptLogLine(const LogKey&, std::string_view) { return {}; }
LoggerConfig DefaultLoggerConfig() { return {}; }
struct Logger::State {};
Logger::Logger(std::string name) : name_(std::move(name)) {}
Logger::~Logger() = default;
void Logger::SetConfig(LoggerConfig) {}
bool Logger::Open(bool) { return false; }
void Logger::Write(std::string_view) {}
std::ostream& Logger::Write(std::ostringstream& s) { return s; }
void Logger::Close() {}
void Logger::Reopen() {}
void Logger::CloseForCrash() {}
bool Logger::is_open() const { return false; }
std::string Logger::file_path() const { return {}; }
std::string Logger::second_file_path() const { return {}; }
Logger& MainLog() { static Logger l("N"); return l; }
Logger& PacketLog() { static Logger l("P"); return l; }
Logger& PingLog() { static Logger l("Ping"); return l; }
std::ostringstream& ThreadLogStream() { thread_local std::ostringstream s; return s; }
bool OpenAllLogs(bool) { return false; }
void CloseAllLogs() {}
void ReopenAllLogs() {}
void CloseAllLogsForCrash() {}
LogStatement::LogStatement(Logger& logger) : logger_(logger), stream_(&ThreadLogStream()) {}
LogStatement::~LogStatement() {}
std::string RedactSecrets(std::string_view m) { return std::string(m); }
std::optional<std::string> DecodeLogLine(const LogKey&, std::string_view) { return std::nullopt; }

size_t Base64Encode(const uint8_t*, size_t, char*) { return 0; }
std::string Base64Encode(std::string_view) { return {}; }
std::string Base64Encode(const std::vector<uint8_t>&) { return {}; }
size_t Base64Decode(const char*, size_t, uint8_t*, size_t, std::string_view) { return 0; }
std::optional<std::vector<uint8_t>> Base64DecodeBytes(std::string_view, std::string_view) {
  return std::nullopt;
}
std::optional<std::string> Base64DecodeString(std::string_view, std::string_view) {
  return std::nullopt;
}

std::string EncryptString(std::u16string_view) { return {}; }
std::string DecryptString(std::u16string_view) { return {}; }
std::optional<std::string> TryDecryptString(std::u16string_view) { return std::nullopt; }
std::string EncryptStringWithGuid(std::u16string_view, std::string_view) { return {}; }
std::optional<std::string> DecryptStringWithGuid(std::u16string_view, std::string_view) {
  return std::nullopt;
}

std::string GetMacAddressText() { return {}; }
std::string FormatMacText(const uint8_t*) { return {}; }
std::string GetMacAddressHex() { return {}; }
std::string GetDeviceKey(std::string_view) { return {}; }
std::string Md5Hex(std::string_view) { return {}; }
std::string GetTargetAppId() { return {}; }
const char* AuthProviderDisplayName(int) { return "Integration"; }
void SetPendingMessage(std::u16string_view) {}
bool HasPendingMessage() { return false; }
bool TakePendingMessage(std::u16string*) { return false; }
std::string FormatLocalTime() { return {}; }
std::u16string FormatLocalTimeW() { return {}; }
std::string FormatLocalTime(const std::tm&) { return {}; }
std::string MaskEmail(std::string_view e) { return std::string(e); }
bool SplitFields(std::string_view, const std::function<bool(int, std::string_view)>&,
                 std::string_view) { return false; }
std::string GetCanonicalPath(const std::string& p) { return p; }
MonitorBounds ComputeMonitorBounds(const std::vector<MonitorInfo>&) { return {}; }
bool IsProcessMainWindow(const WindowCandidate&, uint32_t) { return false; }
std::u16string GetStatsdPathWide() { return {}; }
bool JsonValueToString(const Json::Value&, std::string*) { return false; }
bool JsonValueToInt(const Json::Value&, int32_t*) { return false; }

const char16_t* GetLocalizedText(int) { return u""; }
const char16_t* GetLocalizedText(int, int) { return u""; }
int LanguageIndexFromLang(std::u16string_view) { return 0; }
int LanguageIndex() { return 0; }
void SetLanguageIndex(int) {}

const std::array<KeyNameEntry, kKeyNameCount>& KeyNameTable() {
  static std::array<KeyNameEntry, kKeyNameCount> t{};
  return t;
}
const std::array<ReportResultText, 12>& ReportResultTexts() {
  static std::array<ReportResultText, 12> t{};
  return t;
}
const char16_t* ReportResultTextOf(int32_t) { return u""; }
bool LoginFlagIsSet(std::string_view f, std::string_view w) { return f == w; }
const std::string& DefaultThumbnailK1() { static std::string s; return s; }
const std::string& DefaultThumbnailOther() { static std::string s; return s; }
bool ParseGatewayPublicKey(std::string_view, GatewayPublicKey*, std::string*) { return false; }

}  // namespace vesk

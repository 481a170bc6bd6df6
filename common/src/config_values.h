#pragma once

// Settings of the agent: "config.ini" (beside the program, else in its
// parent) over built-in defaults, the environment presets chosen by
// `test_login_type`, and a few registry values. Everything is read once at
// start-up on the UI thread, before the logs are opened and before any other
// thread exists, and is read-only afterwards.
//
// Start-up order: LoadSettings(); open the logs; WriteSettingsLog();
// CheckRequiredSettings(); ReadRegistrySettings(); ApplyFieldTrials().

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/registry_key.h"

namespace vesk {

// The key/value pairs of one "config.ini": byte strings, keys compared
// case-sensitively, the first line of a key wins.
class ConfigValues {
 public:
  // Empties the map and parses the file. False when it cannot be opened
  // (the map stays empty).
  bool ParseFile(const std::string& path);
  // Empties the map and parses `text` as the contents of a file.
  void ParseText(std::string_view text);

  bool Has(const std::string& key) const;
  // The value of `key`, or `default_value` when the key is absent.
  std::string GetString(const std::string& key, const std::string& default_value) const;
  // The value of `key` read as a decimal integer, or `default_value` when the
  // key is absent or its value is not a number (a warning is recorded).
  int GetInt(const std::string& key, int default_value) const;
  // True only for the exact text "true"; `default_value` when absent.
  bool GetBool(const std::string& key, bool default_value) const;

  const std::map<std::string, std::string>& values() const { return values_; }
  const std::string& path() const { return path_; }
  // Reasons of refused or doubtful lines ("Warning: ..."), for the main log.
  // Values are never quoted (they may be keys).
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::map<std::string, std::string> values_;
  std::string path_;
  mutable std::vector<std::string> warnings_;
};

// Environment presets chosen by `test_login_type` (exact text).
enum EnvironmentIndex : int32_t {
  kEnvNormal = 0,
  kEnvOpMa = 1,
  kEnvOp = 2,
  kEnvSaAsm = 3,
  kEnvRcAsm = 4,
  kEnvRc = 5,
  kEnvLive = 6,
};
EnvironmentIndex EnvironmentIndexFromName(std::string_view test_login_type);

// The settings of "config.ini", one row each: X(kind, field, key, default).
// The kind gives the field's type and how its text is read: Bool (true only
// for the exact text "true"), Int (a decimal number), Port (an Int from 0 to
// 65535) or Text. A key that is absent, or whose value cannot be read, keeps
// the default (LoadSettingsFrom).
#define VESK_FILE_SETTINGS(X)                                                           \
  X(Bool, is_unencrypt, "is_unencrypt", false)                                          \
  X(Bool, console_log, "console_log", false)                                            \
  X(Bool, is_stat_out, "is_stat_out", true)                                             \
  X(Bool, local_debug_stats, "local_debug_stats", false)                                \
  /* Read only while local_debug_stats is true. */                                      \
  X(Text, statsd_path, "statsd_path", "../../statsd/dist/statsd")                       \
  X(Port, proxy_port, "proxy_port", 20278)                                              \
  /* host and login_web: the live gateway's (MakeDefaultSettings). */                   \
  X(Text, host, "host", "")                                                             \
  X(Port, port, "port", 6600)                                                           \
  X(Text, login_web, "login_web", "")                                                   \
  X(Int, log_level, "LogLevel", 1)                                                      \
  X(Text, signaling_type, "VeskSignalingType", "VeskSignaling")                         \
  X(Text, notify_signaling_type, "NotifySignalingType", "NotifySignaling")              \
  X(Text, version_marking, "VersionMarking", "Ver 1.0.0.0")                             \
  X(Bool, support_multi_room, "SupportMultiRoom", true)                                 \
  X(Text, support_multi_room_list, "SupportMultiRoomList", "")                          \
  /* A game's user key containing sample_user_key stands for sample_user_guid. */       \
  X(Text, sample_user_key, "sample_user_key", "game_client_key_sample")                 \
  X(Text, sample_user_guid, "sample_user_guid", "3F1C9A52-7D44-4B0E-9E21-5A6C0D8B71F3") \
  X(Text, disable_automatic_resize, "VeskDisableAutomaticResize", "")                   \
  X(Text, cpu_adaptation, "VeskCpuAdaptation", "")                                      \
  X(Text, prerenderer_smoothing, "VeskPrerendererSmoothing", "")                        \
  X(Int, degradation_preference, "VeskDegradationPreference", 1)                        \
  X(Int, playout_delay_min_ms, "VeskPlayoutDelayMinMs", 10)                             \
  X(Int, playout_delay_max_ms, "VeskPlayoutDelayMaxMs", 50)                             \
  X(Bool, enable_hardware_encoding, "VeskEnableHardwareEncoding", false)                \
  X(Bool, use_force_idr, "VeskUseForceIdr", true)                                       \
  X(Bool, enable_nvenc, "VeskEnableNvEnc", true)                                        \
  X(Bool, enable_qsvenc, "VeskEnableQsvEnc", false)                                     \
  X(Bool, enable_h265, "VeskEnableH265", false)                                         \
  /* Deployment keys; never logged. */                                                  \
  X(Text, log_key_suffix, "log_key_suffix", "")                 /* 4 hex digits */      \
  X(Text, string_protection_guid, "string_protection_guid", "") /* 36-character GUID */ \
  X(Text, gateway_public_key, "gateway_public_key", "")         /* base64 key blob */   \
  /* Command that starts a program elevated (the update installer); also when empty. */ \
  X(Text, elevation_command, "elevation_command", "pkexec")                             \
  /* Chooses the environment preset (environment_index). */                             \
  X(Text, test_login_type, "test_login_type", "NORMAL")                                 \
  /* The crash-reporter library runs when login_web holds the RC login-host marker. */  \
  X(Text, crash_reporter_rc_marker, "crash_reporter_rc_marker", "127.0.0.5")            \
  X(Text, crash_reporter_app_id, "crash_reporter_app_id", "com.halvan.hvcr.vesk.rc")    \
  /* Its crash-report server, handed to the library; empty or 0: the library's own */   \
  /* default. HVCR_SERVER_HOST, HVCR_SERVER_PORT and HVCR_CA_FILE in the environment */ \
  /* override them. */                                                                  \
  X(Text, crash_report_server_host, "crash_report_server_host", "")                     \
  X(Port, crash_report_server_port, "crash_report_server_port", 0)                      \
  X(Text, crash_report_server_ca_file, "crash_report_server_ca_file", "")

#define VESK_SETTING_TYPE_Bool bool
#define VESK_SETTING_TYPE_Int int
#define VESK_SETTING_TYPE_Port int
#define VESK_SETTING_TYPE_Text std::string

// Typed process-wide settings.
struct AgentSettings {
#define VESK_DECLARE_SETTING(kind, field, key, value) VESK_SETTING_TYPE_##kind field = value;
  VESK_FILE_SETTINGS(VESK_DECLARE_SETTING)
#undef VESK_DECLARE_SETTING

  // Derived from the file settings.
  EnvironmentIndex environment_index = kEnvNormal;
  // Room-type numbers offered in every room group, in order, distinct.
  std::vector<int> support_room_types;

  // From the registry (ReadRegistrySettings).
  bool run_at_startup = false;          // Run value "Vesk" equals the program path
  bool notices_enabled = true;          // NotiPopup is not "0"
  std::u16string log_report_server_ip;  // LogReportServerIP
  int language_index = 0;               // Lang: 0 en-US, 1 ko-KR, 2 zh-CN, 3 zh-TW
  std::string install_path;             // Path, trailing separators removed
  std::string os_version_text;          // "%d.%d.%s.%d.%c" from the system
};

// The process-wide settings and the parsed file.
const AgentSettings& Settings();
AgentSettings& MutableSettingsForStartup();
const ConfigValues& GlobalConfigValues();

// Lookups in GlobalConfigValues().
std::string GetConfigString(const std::string& key, const std::string& default_value);
int GetConfigInt(const std::string& key, int default_value);

// Appends a room type to Settings().support_room_types when not there yet.
void AddSupportedRoomType(int room_type);

// Finds and parses "config.ini" (the working directory, else its parent) and
// fills Settings(). Records the summary lines for WriteSettingsLog().
void LoadSettings();
// The same over given values (tests, and the pass itself).
void LoadSettingsFrom(const ConfigValues& values,
                      AgentSettings* settings,
                      std::vector<std::string>* log_lines);

// The summary and warning lines recorded by LoadSettings, in order.
const std::vector<std::string>& SettingsLogLines();
// Writes them to the main log (once it is open).
void WriteSettingsLog();

// Checks the deployment keys that start-up cannot go without: the log-key
// suffix (when logs are encrypted) and the string-protection GUID. Returns
// an empty text when all is well, else the error text for the user and the
// log (it names the key, never a value).
std::string CheckRequiredSettings(const AgentSettings& settings);
bool IsValidLogKeySuffix(std::string_view suffix);
bool IsValidProtectionGuid(std::string_view guid);

// Reads the registry values into Settings().
void ReadRegistrySettings();
void ReadRegistrySettingsInto(AgentSettings* settings);

// The Windows-shaped version text of the system ("%d.%d.%s.%d.%c").
std::string FormatOsVersionText(uint32_t major,
                                uint32_t minor,
                                const std::string& build_text,
                                uint32_t ubr,
                                const std::string& edition);

// The field-trial text of the settings, and ApplyFieldTrials, which stores it
// process-wide (FieldTrialString) and logs the encoder switches.
std::string BuildFieldTrialString(const AgentSettings& settings);
std::vector<std::string> FieldTrialLogLines(const AgentSettings& settings);
void ApplyFieldTrials();
const std::string& FieldTrialString();

// Makes `path` absolute and canonical, drops one trailing separator and splits
// it at the last separator: directory (with the separator) and name. False
// when there is no separator. Either output may be null.
bool SplitPath(const std::string& path,
               std::string* directory,
               std::string* name,
               char separator = '/');

}  // namespace vesk

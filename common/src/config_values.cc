#include "common/src/config_values.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/src/localized_text.h"
#include "common/src/logger.h"
#include "common/src/utilities.h"
#include "platform/base/paths.h"
#include "platform/netid/adapters.h"
#include "platform/shell/autostart.h"

namespace vesk {
namespace {

constexpr char kWhiteSpace[] = " \t\r\n\v\f";

// Deployment addresses of the environment presets. They point at loopback,
// where the test stand-ins of the gateway and the sign-in page listen.
struct Preset {
  const char* host;
  const char* login_web;
};
constexpr Preset kLivePreset = {"127.0.0.1", "http://127.0.0.1:18080"};
constexpr Preset kOpPreset = {"127.0.0.2", "http://127.0.0.2:18080"};
constexpr Preset kSaAsmPreset = {"127.0.0.3", "http://127.0.0.3:18080"};
constexpr Preset kRcAsmPreset = {"127.0.0.4", "http://127.0.0.4:18080"};
constexpr Preset kRcPreset = {"127.0.0.5", "http://127.0.0.5:18080"};

const Preset* PresetOf(EnvironmentIndex index) {
  switch (index) {
    case kEnvOpMa:
    case kEnvOp:
      return &kOpPreset;
    case kEnvSaAsm:
      return &kSaAsmPreset;
    case kEnvRcAsm:
      return &kRcAsmPreset;
    case kEnvRc:
      return &kRcPreset;
    case kEnvLive:
      return &kLivePreset;
    default:
      return nullptr;
  }
}

AgentSettings MakeDefaultSettings() {
  AgentSettings settings;
  settings.host = kLivePreset.host;
  settings.login_web = kLivePreset.login_web;
  return settings;
}

std::string_view TrimLeft(std::string_view text) {
  size_t first = text.find_first_not_of(kWhiteSpace);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimRight(std::string_view text) {
  size_t last = text.find_last_not_of(kWhiteSpace);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// The decimal number at the start of `text` (blanks and a sign allowed before
// the digits, anything after them ignored). False without digits or out of
// the int range.
bool ParseLeadingInt(std::string_view text, int* value) {
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  long number = std::strtol(copy.c_str(), &end, 10);
  if (end == copy.c_str() || errno == ERANGE || number < INT_MIN || number > INT_MAX)
    return false;
  *value = static_cast<int>(number);
  return true;
}

struct AppState {
  AgentSettings settings = MakeDefaultSettings();
  ConfigValues values;
  std::vector<std::string> log_lines;
  std::string field_trials;
};

AppState& State() {
  static AppState* const state = new AppState();
  return *state;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool ConfigValues::ParseFile(const std::string& path) {
  values_.clear();
  warnings_.clear();
  path_ = path;
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return false;
  std::ostringstream text;
  text << file.rdbuf();
  ParseText(text.str());
  path_ = path;
  return true;
}

void ConfigValues::ParseText(std::string_view text) {
  values_.clear();
  warnings_.clear();
  // A UTF-8 byte-order mark is not part of the first key.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = TrimRight(TrimLeft(text.substr(start, end - start)));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == ';')
      continue;
    std::string where = "Warning: config.ini line " + std::to_string(number);
    if (line.find('\0') != std::string_view::npos) {
      warnings_.push_back(where + " refused: it contains a NUL byte");
      continue;
    }
    size_t first_equals = line.find('=');
    if (first_equals == std::string_view::npos) {
      warnings_.push_back(where + " refused: no '=' in it");
      continue;
    }
    std::string key(TrimRight(line.substr(0, first_equals)));
    if (key.empty()) {
      warnings_.push_back(where + " refused: no key before '='");
      continue;
    }
    size_t last_equals = line.rfind('=');
    std::string value(TrimLeft(line.substr(last_equals + 1)));
    if (last_equals != first_equals) {
      warnings_.push_back(where + " (" + key +
                          "): more than one '='; the text after the last one is the value");
    }
    if (values_.count(key)) {
      warnings_.push_back(where + " (" + key + ") ignored: the key was set before");
      continue;
    }
    values_.emplace(std::move(key), std::move(value));
  }
}

bool ConfigValues::Has(const std::string& key) const {
  return values_.count(key) != 0;
}

std::string ConfigValues::GetString(const std::string& key,
                                    const std::string& default_value) const {
  auto it = values_.find(key);
  return it == values_.end() ? default_value : it->second;
}

int ConfigValues::GetInt(const std::string& key, int default_value) const {
  auto it = values_.find(key);
  if (it == values_.end())
    return default_value;
  int value;
  if (!ParseLeadingInt(it->second, &value)) {
    warnings_.push_back("Warning: config.ini " + key + " is not a number; the default " +
                        std::to_string(default_value) + " is kept");
    return default_value;
  }
  return value;
}

bool ConfigValues::GetBool(const std::string& key, bool default_value) const {
  auto it = values_.find(key);
  return it == values_.end() ? default_value : it->second == "true";
}

EnvironmentIndex EnvironmentIndexFromName(std::string_view name) {
  if (name == "OP_MA")
    return kEnvOpMa;
  if (name == "OP")
    return kEnvOp;
  if (name == "SA_ASM")
    return kEnvSaAsm;
  if (name == "RC_ASM")
    return kEnvRcAsm;
  if (name == "RC")
    return kEnvRc;
  if (name == "LIVE")
    return kEnvLive;
  return kEnvNormal;
}

const AgentSettings& Settings() {
  return State().settings;
}

AgentSettings& MutableSettingsForStartup() {
  return State().settings;
}

const ConfigValues& GlobalConfigValues() {
  return State().values;
}

std::string GetConfigString(const std::string& key, const std::string& default_value) {
  return State().values.GetString(key, default_value);
}

int GetConfigInt(const std::string& key, int default_value) {
  return State().values.GetInt(key, default_value);
}

namespace {

void AddRoomType(std::vector<int>* types, int room_type) {
  if (std::find(types->begin(), types->end(), room_type) == types->end())
    types->push_back(room_type);
}

// Room-type numbers of the SupportMultiRoomList text: tokens ended by ' ',
// '[' or ']' (a token at the end of the text counts too).
std::vector<int> ParseRoomTypes(const std::string& text, std::vector<std::string>* log_lines) {
  std::vector<int> types;
  std::string token;
  auto flush = [&] {
    if (token.empty())
      return;
    int value;
    if (ParseLeadingInt(token, &value)) {
      AddRoomType(&types, value);
    } else {
      log_lines->push_back(
          "Warning: config.ini SupportMultiRoomList has an entry that is not a number; it is "
          "skipped");
    }
    token.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '[' || c == ']')
      flush();
    else
      token.push_back(c);
  }
  flush();
  return types;
}

// The readers of the setting kinds (VESK_FILE_SETTINGS): the value of `key`,
// or `value` when the key is absent or its text cannot be read.
bool ReadBool(const ConfigValues& values,
              const std::string& key,
              bool value,
              std::vector<std::string>*) {
  return values.GetBool(key, value);
}

int ReadInt(const ConfigValues& values,
            const std::string& key,
            int value,
            std::vector<std::string>*) {
  return values.GetInt(key, value);
}

int ReadPort(const ConfigValues& values,
             const std::string& key,
             int value,
             std::vector<std::string>* log_lines) {
  int port = values.GetInt(key, value);
  if (port < 0 || port > 65535) {
    log_lines->push_back("Warning: config.ini " + key + " is not a port number; the default " +
                         std::to_string(value) + " is kept");
    return value;
  }
  return port;
}

std::string ReadText(const ConfigValues& values,
                     const std::string& key,
                     const std::string& value,
                     std::vector<std::string>*) {
  return values.GetString(key, value);
}

}  // namespace

void AddSupportedRoomType(int room_type) {
  AddRoomType(&State().settings.support_room_types, room_type);
}

void LoadSettingsFrom(const ConfigValues& values,
                      AgentSettings* s,
                      std::vector<std::string>* log_lines) {
  const std::string statsd_default = s->statsd_path;
  // The file's rows in order; their complaints follow the statistics-daemon
  // check below.
  std::vector<std::string> read_lines;
#define VESK_READ_SETTING(kind, field, key, value) \
  s->field = Read##kind(values, key, s->field, &read_lines);
  VESK_FILE_SETTINGS(VESK_READ_SETTING)
#undef VESK_READ_SETTING

  std::vector<std::string> lines;
  if (!s->local_debug_stats) {
    s->statsd_path = statsd_default;
  } else if (s->statsd_path.empty()) {
    s->local_debug_stats = false;
  } else {
    struct stat st;
    if (::stat(s->statsd_path.c_str(), &st) != 0) {
      int error = errno;
      lines.push_back("statsd_path file not exists. path[" + s->statsd_path + "], gle[" +
                      std::to_string(error) + "].");
      s->statsd_path.clear();
      s->local_debug_stats = false;
    }
  }
  lines.insert(lines.end(), read_lines.begin(), read_lines.end());

  s->support_room_types = ParseRoomTypes(s->support_multi_room_list, &lines);
  size_t listed = s->support_room_types.size();

  if (s->elevation_command.empty())
    s->elevation_command = AgentSettings().elevation_command;

  s->environment_index = EnvironmentIndexFromName(s->test_login_type);
  if (const Preset* preset = PresetOf(s->environment_index)) {
    s->host = preset->host;
    s->port = AgentSettings().port;  // the presets' gateways listen on the default port
    s->login_web = preset->login_web;
  }

  lines.push_back(std::string("VeskMultiRoomType: ") + (s->support_multi_room ? "1" : "0"));
  lines.push_back("support_room_types_.size() = " + std::to_string(listed));
  if (s->support_multi_room_list.empty()) {
    s->support_room_types =
        s->environment_index == kEnvRc ? std::vector<int>{0, 1, 2, 4} : std::vector<int>{0, 4};
  }
  lines.push_back("Multi Room List ==> ");
  for (int type : s->support_room_types)
    lines.push_back("   room type = " + std::to_string(type));

  // The file's own complaints come first, then the pass's lines.
  log_lines->insert(log_lines->end(), values.warnings().begin(), values.warnings().end());
  log_lines->insert(log_lines->end(), lines.begin(), lines.end());
}

bool SplitPath(const std::string& path, std::string* directory, std::string* name, char separator) {
  std::string full = GetCanonicalPath(path);
  if (full.size() > 1 && full.back() == separator)
    full.pop_back();
  size_t last = full.rfind(separator);
  if (last == std::string::npos)
    return false;
  if (directory)
    *directory = full.substr(0, last + 1);
  if (name)
    *name = full.substr(last + 1);
  return true;
}

void LoadSettings() {
  AppState& state = State();
  auto is_file = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  std::string path = "config.ini";
  if (!is_file(path)) {
    std::string directory, parent;
    if (SplitPath(path, &directory, nullptr) && SplitPath(directory, &parent, nullptr) &&
        is_file(parent + "config.ini"))
      path = parent + "config.ini";
  }
  state.values.ParseFile(path);
  state.settings = MakeDefaultSettings();
  state.log_lines.clear();
  LoadSettingsFrom(state.values, &state.settings, &state.log_lines);
}

const std::vector<std::string>& SettingsLogLines() {
  return State().log_lines;
}

void WriteSettingsLog() {
  for (const std::string& line : State().log_lines)
    LOG_MAIN << line;
}

bool IsValidLogKeySuffix(std::string_view suffix) {
  return suffix.size() == 4 && std::all_of(suffix.begin(), suffix.end(), IsHex);
}

bool IsValidProtectionGuid(std::string_view guid) {
  if (guid.size() != 36)
    return false;
  for (size_t i = 0; i < guid.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? guid[i] != '-' : !IsHex(guid[i]))
      return false;
  }
  return true;
}

std::string CheckRequiredSettings(const AgentSettings& settings) {
  std::string error;
  if (!settings.is_unencrypt && !IsValidLogKeySuffix(settings.log_key_suffix)) {
    error +=
        "config.ini: log_key_suffix is missing or not 4 hexadecimal digits; encrypted logs "
        "need it.";
  }
  if (!IsValidProtectionGuid(settings.string_protection_guid)) {
    if (!error.empty())
      error += "\n";
    error +=
        "config.ini: string_protection_guid is missing or not a GUID text "
        "(8-4-4-4-12 hexadecimal digits).";
  }
  return error;
}

std::string FormatOsVersionText(uint32_t major,
                                uint32_t minor,
                                const std::string& build_text,
                                uint32_t ubr,
                                const std::string& edition) {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." +
                     build_text.substr(0, 63) + "." + std::to_string(ubr) + ".";
  if (!edition.empty())
    text.push_back(edition.front());
  return text.substr(0, 255);
}

namespace {

// A registry text of at most 260 units; longer ones count as absent.
bool ReadShortString(RegistryRoot root,
                     std::u16string_view subkey,
                     std::u16string_view name,
                     std::u16string* out) {
  std::u16string value;
  if (!ReadRegistryString(root, subkey, name, &value) || value.size() > 260)
    return false;
  *out = std::move(value);
  return true;
}

}  // namespace

void ReadRegistrySettingsInto(AgentSettings* s) {
  std::u16string value;
  // Started with the session: the autostart entry "Vesk" starts exactly this program.
  const std::optional<std::string> autostart = platform::ReadAutostartProgram("Vesk");
  s->run_at_startup = autostart && *autostart == platform::ExecutablePath();
  if (ReadShortString(RegistryRoot::kCurrentUser, kAgentRegistryKey, u"NotiPopup", &value) &&
      value == u"0")
    s->notices_enabled = false;
  if (ReadShortString(RegistryRoot::kCurrentUser, kAgentRegistryKey, u"LogReportServerIP", &value))
    s->log_report_server_ip = value;
  if (ReadShortString(RegistryRoot::kLocalMachine, kAgentRegistryKey, u"Lang", &value))
    s->language_index = LanguageIndexFromLang(value);
  if (ReadShortString(RegistryRoot::kLocalMachine, kAgentRegistryKey, u"Path", &value)) {
    std::string path = platform::Utf16ToUtf8(value).substr(0, 511);
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
      path.pop_back();
    s->install_path = path;
  }
  platform::OsInfo os = platform::GetOsInfo();
  s->os_version_text =
      FormatOsVersionText(os.major, os.minor, std::to_string(os.build), 0, os.name);
}

void ReadRegistrySettings() {
  ReadRegistrySettingsInto(&State().settings);
  SetLanguageIndex(State().settings.language_index);
}

std::string BuildFieldTrialString(const AgentSettings& s) {
  std::string trials;
  if (!s.disable_automatic_resize.empty()) {
    trials += s.disable_automatic_resize == "true"
                  ? "WebRTC-Video-DisableAutomaticResize/Enabled/"
                  : "WebRTC-Video-DisableAutomaticResize/Disabled/";
  }
  if (0 <= s.playout_delay_min_ms && s.playout_delay_min_ms <= s.playout_delay_max_ms) {
    trials += "WebRTC-ForceSendPlayoutDelay/min_ms:" + std::to_string(s.playout_delay_min_ms) +
              ",max_ms:" + std::to_string(s.playout_delay_max_ms) + "/";
  }
  trials += "WebRTC-PcFactoryDefaultBitrates/min:512000,start:1024000,max:4608000/";
  return trials;
}

std::vector<std::string> FieldTrialLogLines(const AgentSettings& s) {
  auto flag = [](bool b) { return b ? "1" : "0"; };
  std::vector<std::string> lines = {
      "SignalingType = " + s.signaling_type,
      std::string("VeskEnableHardwareEncoding = ") + flag(s.enable_hardware_encoding),
      std::string("VeskUseForceIdr = ") + flag(s.use_force_idr),
      std::string("VeskEnableNvEnc = ") + flag(s.enable_nvenc),
      std::string("VeskEnableQsvEnc = ") + flag(s.enable_qsvenc),
      std::string("VeskEnableH265 = ") + flag(s.enable_h265),
  };
  switch (s.degradation_preference) {
    case 0:
      lines.push_back("VeskDegradationPreference 0 : 1st priority Not seup");
      break;
    case 1:
      lines.push_back("VeskDegradationPreference 1 : 1st priority Framerate");
      break;
    case 2:
      lines.push_back("VeskDegradationPreference 2 : 1st priority Resolution");
      break;
    case 3:
      lines.push_back("VeskDegradationPreference 3 : 1st priority Balance");
      break;
    default:
      lines.push_back("VeskDegradationPreference " + std::to_string(s.degradation_preference) +
                      " : priority Framerate");
  }
  return lines;
}

void ApplyFieldTrials() {
  AppState& state = State();
  state.field_trials = BuildFieldTrialString(state.settings);
  for (const std::string& line : FieldTrialLogLines(state.settings))
    LOG_MAIN << line;
}

const std::string& FieldTrialString() {
  return State().field_trials;
}

}  // namespace vesk

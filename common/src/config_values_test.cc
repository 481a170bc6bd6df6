#include "common/src/config_values.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/src/localized_text.h"
#include "platform/base/paths.h"
#include "platform/base/strconv.h"
#include "platform/shell/autostart.h"
#include "platform/test_support/scratch_dir.h"

namespace vesk {
namespace {

struct LineCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> values;  // exactly these
  int warnings;
};

TEST(ParseConfigTest, Table) {
  const LineCase cases[] = {
      {"plain", "host=1.2.3.4\nport=6601\n", {{"host", "1.2.3.4"}, {"port", "6601"}}, 0},
      {"blanks everywhere", "  host  =   10.0.0.1   \r\n", {{"host", "10.0.0.1"}}, 0},
      {"comments", "; host=x\n   ;port=1\nport=2", {{"port", "2"}}, 0},
      {"first line of a key wins", "a=1\na=2\n", {{"a", "1"}}, 1},
      {"value after the last '='", "a=b=c\n", {{"a", "c"}}, 1},
      {"byte-order mark skipped", "\xEF\xBB\xBFhost=h\n", {{"host", "h"}}, 0},
      {"CR LF and no final line feed", "a=1\r\nb=2", {{"a", "1"}, {"b", "2"}}, 0},
      {"empty value", "a=\n", {{"a", ""}}, 0},
      {"empty lines", "\n\n  \t\na=1\n\n", {{"a", "1"}}, 0},
      // Refused lines, each with its reason recorded.
      {"no '='", "justtext\na=1\n", {{"a", "1"}}, 1},
      {"no key", "=value\n  = v\n", {}, 2},
      {"NUL byte", std::string("a=1\0x\nb=2\n", 10), {{"b", "2"}}, 1},
      {"binary garbage", "\x01\x02\x03\n\xff\xfe\n", {}, 2},
  };
  for (const LineCase& c : cases) {
    ConfigValues values;
    values.ParseText(c.text);
    std::map<std::string, std::string> expected(c.values.begin(), c.values.end());
    EXPECT_EQ(values.values(), expected) << c.name;
    EXPECT_EQ(static_cast<int>(values.warnings().size()), c.warnings) << c.name;
    for (const std::string& w : values.warnings())
      EXPECT_EQ(w.rfind("Warning: config.ini ", 0), 0u) << c.name << ": " << w;
  }
}

TEST(ParseConfigTest, WarningsNeverQuoteValues) {
  ConfigValues values;
  values.ParseText("5e9f0a83-d2b6-4e17-9c04-b3f8a61d7e25\nkey=a=SECRET\n");
  ASSERT_EQ(values.warnings().size(), 2u);
  for (const std::string& w : values.warnings()) {
    EXPECT_EQ(w.find("5e9f0a83"), std::string::npos);
    EXPECT_EQ(w.find("SECRET"), std::string::npos);
  }
}

TEST(ParseConfigTest, TypedReads) {
  ConfigValues values;
  values.ParseText("b1=true\nb2=True\nb3=1\ni1=  -42xyz\ni2=abc\ni3=99999999999\n");
  EXPECT_TRUE(values.GetBool("b1", false));
  EXPECT_FALSE(values.GetBool("b2", true));
  EXPECT_FALSE(values.GetBool("b3", true));
  EXPECT_TRUE(values.GetBool("missing", true));
  EXPECT_EQ(values.GetInt("i1", 0), -42);
  EXPECT_EQ(values.GetInt("i2", 7), 7);  // not a number: default, with a warning
  EXPECT_EQ(values.GetInt("i3", 8), 8);  // out of range: default, with a warning
  EXPECT_EQ(values.GetInt("missing", 9), 9);
  EXPECT_EQ(values.warnings().size(), 2u);
  EXPECT_EQ(values.GetString("missing", "d"), "d");
}

AgentSettings Load(const std::string& text, std::vector<std::string>* lines = nullptr) {
  ConfigValues values;
  values.ParseText(text);
  AgentSettings settings;
  settings.host = "live-host";
  settings.login_web = "live-web";
  std::vector<std::string> ignored;
  LoadSettingsFrom(values, &settings, lines ? lines : &ignored);
  return settings;
}

TEST(LoadSettingsTest, Defaults) {
  std::vector<std::string> lines;
  AgentSettings s = Load("", &lines);
  EXPECT_FALSE(s.is_unencrypt);
  EXPECT_TRUE(s.is_stat_out);
  EXPECT_EQ(s.proxy_port, 20278);
  EXPECT_EQ(s.port, 6600);
  EXPECT_EQ(s.host, "live-host");
  EXPECT_EQ(s.signaling_type, "VeskSignaling");
  EXPECT_EQ(s.version_marking, "Ver 1.0.0.0");
  EXPECT_TRUE(s.support_multi_room);
  EXPECT_EQ(s.support_room_types, (std::vector<int>{0, 4}));
  EXPECT_EQ(s.environment_index, kEnvNormal);
  EXPECT_EQ(s.elevation_command, "pkexec");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "VeskMultiRoomType: 1", "support_room_types_.size() = 0",
                       "Multi Room List ==> ", "   room type = 0", "   room type = 4"}));
}

TEST(LoadSettingsTest, FileValues) {
  AgentSettings s = Load(
      "console_log=True\nis_unencrypt=true\nhost=10.1.1.1\nport=7000\nproxy_port=0\n"
      "LogLevel=3\nVeskDegradationPreference=2\nlog_key_suffix=7F3A\n"
      "string_protection_guid=5e9f0a83-d2b6-4e17-9c04-b3f8a61d7e25\nelevation_command=sudo\n");
  EXPECT_FALSE(s.console_log);  // only "true" is true
  EXPECT_TRUE(s.is_unencrypt);
  EXPECT_EQ(s.host, "10.1.1.1");
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.proxy_port, 0);  // the explicit stop value is kept
  EXPECT_EQ(s.log_level, 3);
  EXPECT_EQ(s.degradation_preference, 2);
  EXPECT_EQ(s.log_key_suffix, "7F3A");
  EXPECT_EQ(s.elevation_command, "sudo");
}

TEST(LoadSettingsTest, BadPortsKeepTheirDefaults) {
  std::vector<std::string> lines;
  AgentSettings s = Load("port=abc\nproxy_port=70000\n", &lines);
  EXPECT_EQ(s.port, 6600);
  EXPECT_EQ(s.proxy_port, 20278);
  int warnings = 0;
  for (const std::string& line : lines)
    warnings += line.rfind("Warning: config.ini", 0) == 0;
  EXPECT_EQ(warnings, 2);
  // Past the int range (it would wrap to 6000) and just past the port range.
  s = Load("port=4294973296\nproxy_port=65536\n", &lines);
  EXPECT_EQ(s.port, 6600);
  EXPECT_EQ(s.proxy_port, 20278);
}

TEST(LoadSettingsTest, EnvironmentPresetReplacesServerValues) {
  AgentSettings s = Load("test_login_type=RC\nhost=mine\nport=1234\nlogin_web=myweb\n");
  EXPECT_EQ(s.environment_index, kEnvRc);
  EXPECT_NE(s.host, "mine");
  EXPECT_EQ(s.port, 6600);
  EXPECT_NE(s.login_web, "myweb");
  EXPECT_EQ(s.support_room_types, (std::vector<int>{0, 1, 2, 4}));
  // Every preset points at loopback.
  for (const char* type : {"OP_MA", "OP", "SA_ASM", "RC_ASM", "RC", "LIVE"}) {
    AgentSettings p = Load(std::string("test_login_type=") + type);
    EXPECT_EQ(p.host.rfind("127.", 0), 0u) << type;
    EXPECT_NE(p.environment_index, kEnvNormal) << type;
  }
  EXPECT_EQ(Load("test_login_type=OP_MA").host, Load("test_login_type=OP").host);
  EXPECT_EQ(Load("test_login_type=rc").environment_index, kEnvNormal);
  EXPECT_EQ(Load("test_login_type=rc").host, "live-host");
}

TEST(LoadSettingsTest, RoomTypeList) {
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"[0 1 2 4]", {0, 1, 2, 4}},
      {"[0 4 4]", {0, 4}},
      {"0 4 ", {0, 4}},
      {"0 4", {0, 4}},  // the last number counts without a terminator
      {"4", {4}},
      {"[0,4]", {0}},
      {"[x 2]", {2}},
      {"[x]", {}},  // a text without a number: no room types, no defaults
  };
  for (const auto& [text, types] : cases) {
    AgentSettings s = Load(std::string("SupportMultiRoomList=") + text);
    EXPECT_EQ(s.support_room_types, types) << text;
  }
}

TEST(LoadSettingsTest, MissingStatsdProgramSwitchesLocalStatsOff) {
  std::vector<std::string> lines;
  AgentSettings s = Load("local_debug_stats=true\nstatsd_path=/nonexistent/statsd\n", &lines);
  EXPECT_FALSE(s.local_debug_stats);
  EXPECT_EQ(s.statsd_path, "");
  EXPECT_EQ(lines.front(), "statsd_path file not exists. path[/nonexistent/statsd], gle[2].");
  s = Load("local_debug_stats=true\nstatsd_path=/bin/sh\n");
  EXPECT_TRUE(s.local_debug_stats);
}

TEST(FieldTrialsTest, StringAndLogLines) {
  AgentSettings s;
  EXPECT_EQ(BuildFieldTrialString(s),
            "WebRTC-ForceSendPlayoutDelay/min_ms:10,max_ms:50/"
            "WebRTC-PcFactoryDefaultBitrates/min:512000,start:1024000,max:4608000/");
  s.playout_delay_min_ms = 60;
  s.disable_automatic_resize = "true";
  EXPECT_EQ(BuildFieldTrialString(s),
            "WebRTC-Video-DisableAutomaticResize/Enabled/"
            "WebRTC-PcFactoryDefaultBitrates/min:512000,start:1024000,max:4608000/");
  s.disable_automatic_resize = "TRUE";
  EXPECT_EQ(BuildFieldTrialString(s).rfind("WebRTC-Video-DisableAutomaticResize/Disabled/", 0), 0u);

  const std::pair<int, const char*> preferences[] = {
      {0, "VeskDegradationPreference 0 : 1st priority Not seup"},
      {1, "VeskDegradationPreference 1 : 1st priority Framerate"},
      {2, "VeskDegradationPreference 2 : 1st priority Resolution"},
      {3, "VeskDegradationPreference 3 : 1st priority Balance"},
      {7, "VeskDegradationPreference 7 : priority Framerate"},
  };
  for (const auto& [value, line] : preferences) {
    s.degradation_preference = value;
    EXPECT_EQ(FieldTrialLogLines(s).back(), line);
  }
  std::vector<std::string> lines = FieldTrialLogLines(AgentSettings());
  EXPECT_EQ(lines[0], "SignalingType = VeskSignaling");
  EXPECT_EQ(lines[1], "VeskEnableHardwareEncoding = 0");
  EXPECT_EQ(lines[2], "VeskUseForceIdr = 1");
}

TEST(RequiredSettingsTest, ReportsMissingKeysByName) {
  AgentSettings s;
  std::string error = CheckRequiredSettings(s);
  EXPECT_NE(error.find("log_key_suffix"), std::string::npos);
  EXPECT_NE(error.find("string_protection_guid"), std::string::npos);
  s.is_unencrypt = true;  // plain logs need no suffix
  EXPECT_EQ(CheckRequiredSettings(s).find("log_key_suffix"), std::string::npos);
  s.string_protection_guid = "5e9f0a83-d2b6-4e17-9c04-b3f8a61d7e25";
  EXPECT_EQ(CheckRequiredSettings(s), "");
  s.is_unencrypt = false;
  s.log_key_suffix = "7f3a";
  EXPECT_EQ(CheckRequiredSettings(s), "");
  EXPECT_FALSE(IsValidLogKeySuffix("7f3"));
  EXPECT_FALSE(IsValidLogKeySuffix("7f3g"));
  EXPECT_FALSE(IsValidProtectionGuid("5e9f0a83d2b6-4e17-9c04-b3f8a61d7e25-"));
  EXPECT_FALSE(IsValidProtectionGuid("5e9f0a83-d2b6-4e17-9c04-b3f8a61d7e2z"));
}

TEST(SettingsTest, OsVersionText) {
  EXPECT_EQ(FormatOsVersionText(10, 0, "19044", 1889, "Professional"), "10.0.19044.1889.P");
  EXPECT_EQ(FormatOsVersionText(10, 0, "19044", 1889, ""), "10.0.19044.1889.");
}

TEST(SettingsTest, SplitPath) {
  std::string directory, name;
  EXPECT_TRUE(SplitPath("/opt/vesk/config.ini", &directory, &name));
  EXPECT_EQ(directory, "/opt/vesk/");
  EXPECT_EQ(name, "config.ini");
  EXPECT_TRUE(SplitPath("/opt/vesk/", &directory, &name));
  EXPECT_EQ(directory, "/opt/");
  EXPECT_EQ(name, "vesk");
  EXPECT_TRUE(SplitPath("/opt/a/../b", &directory, nullptr));
  EXPECT_EQ(directory, "/opt/");
}

class SettingsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = test::TempRoot() + "/vesk-settings-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    old_cwd_ = std::filesystem::current_path();
    setenv("VESK_REGISTRY_ROOT", (root_ + "/registry").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::filesystem::path old_cwd_;
};

TEST_F(SettingsFilesTest, ConfigFoundBesideTheProgramElseInItsParent) {
  std::filesystem::create_directories(root_ + "/app/bin");
  std::ofstream(root_ + "/app/config.ini") << "host=parent\n";
  std::filesystem::current_path(root_ + "/app/bin");
  LoadSettings();
  EXPECT_EQ(Settings().host, "parent");
  EXPECT_EQ(GlobalConfigValues().path(), root_ + "/app/config.ini");
  std::ofstream(root_ + "/app/bin/config.ini") << "host=beside\n";
  LoadSettings();
  EXPECT_EQ(Settings().host, "beside");
  std::filesystem::remove(root_ + "/app/bin/config.ini");
  std::filesystem::remove(root_ + "/app/config.ini");
  LoadSettings();
  EXPECT_EQ(Settings().host.rfind("127.", 0), 0u);  // the built-in default
  EXPECT_EQ(GetConfigString("host", "none"), "none");
}

TEST_F(SettingsFilesTest, RegistryValues) {
  ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, u"NotiPopup", u"0"));
  ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, u"LogReportServerIP", u"127.0.0.9"));
  // Starting with the session is the autostart entry that starts this program.
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  ASSERT_TRUE(platform::WriteAutostartEntry("Vesk", platform::ExecutablePath()));
  ASSERT_TRUE(platform::RegistryCreateKey(RegistryRoot::kLocalMachine, kAgentRegistryKey));
  ASSERT_TRUE(platform::RegistryWriteString(RegistryRoot::kLocalMachine, kAgentRegistryKey, u"Lang",
                                            u"KO-kr"));
  ASSERT_TRUE(platform::RegistryWriteString(RegistryRoot::kLocalMachine, kAgentRegistryKey, u"Path",
                                            u"/opt/vesk//"));
  AgentSettings s;
  ReadRegistrySettingsInto(&s);
  EXPECT_FALSE(s.notices_enabled);
  EXPECT_EQ(s.log_report_server_ip, u"127.0.0.9");
  EXPECT_TRUE(s.run_at_startup);
  EXPECT_EQ(s.language_index, 1);
  EXPECT_EQ(s.install_path, "/opt/vesk");
  EXPECT_FALSE(s.os_version_text.empty());

  // Another letter case of the program path, "00", "ko" and a value longer
  // than 260 units: the flags stay as they were.
  std::u16string upper = platform::Utf8ToUtf16(platform::ExecutablePath());
  for (auto& c : upper)
    c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  ASSERT_TRUE(platform::WriteAutostartEntry("Vesk", platform::Utf16ToUtf8(upper)));
  ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, u"NotiPopup", u"00"));
  ASSERT_TRUE(
      WriteRegistryString(kAgentRegistryKey, u"LogReportServerIP", std::u16string(261, u'x')));
  ASSERT_TRUE(platform::RegistryWriteString(RegistryRoot::kLocalMachine, kAgentRegistryKey, u"Lang",
                                            u"ko"));
  AgentSettings t;
  ReadRegistrySettingsInto(&t);
  EXPECT_FALSE(t.run_at_startup);
  EXPECT_TRUE(t.notices_enabled);
  EXPECT_EQ(t.log_report_server_ip, u"");
  EXPECT_EQ(t.language_index, 0);
}

TEST_F(SettingsFilesTest, RegistryHelpers) {
  std::u16string value;
  EXPECT_FALSE(ReadRegistryString(kAgentRegistryKey, u"veskSystemValSID", &value));
  EXPECT_TRUE(WriteRegistryString(kAgentRegistryKey, u"veskSystemValSID", u""));
  EXPECT_TRUE(ReadRegistryString(kAgentRegistryKey, u"veskSystemValSID", &value));
  EXPECT_EQ(value, u"");
  EXPECT_TRUE(WriteRegistryString(kAgentRegistryKey, u"veskSystemValSID", u"sid"));
  EXPECT_TRUE(ReadRegistryString(u"software\\halvan\\vesk", u"veskSystemValSID", &value));
  EXPECT_EQ(value, u"sid");
  DeleteRegistryValue(kAgentRegistryKey, u"veskSystemValSID");
  DeleteRegistryValue(kAgentRegistryKey, u"veskSystemValSID");  // silent
  EXPECT_FALSE(ReadRegistryString(kAgentRegistryKey, u"veskSystemValSID", &value));

  RegistryKey missing(RegistryRoot::kCurrentUser, u"Software\\Nothing");
  EXPECT_EQ(missing.Open(kKeyRead), kRegistryFileNotFound);
  EXPECT_FALSE(missing.opened());
  EXPECT_EQ(missing.OpenOrCreate(), kRegistrySuccess);
  EXPECT_TRUE(missing.WriteDword(u"n", 7));
  uint32_t n = 0;
  EXPECT_TRUE(missing.ReadDword(u"n", &n));
  EXPECT_EQ(n, 7u);
  missing.Close();
  EXPECT_FALSE(missing.ReadDword(u"n", &n));
}

}  // namespace
}  // namespace vesk

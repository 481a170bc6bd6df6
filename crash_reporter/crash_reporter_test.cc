#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_reporter/breadcrumbs.h"
#include "crash_reporter/crash_handler.h"
#include "crash_reporter/data_dir.h"
#include "crash_reporter/files.h"
#include "crash_reporter/json_text.h"
#include "crash_reporter/records.h"
#include "crash_reporter/report_builder.h"
#include "crash_reporter/sys_info.h"
#include "crash_reporter/text_utils.h"
#include "gtest/gtest.h"

namespace hvcr {
namespace {

// A fresh folder per test below the build's test folder.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "hvcr_test_XXXXXX";
    path_ = mkdtemp(pattern);
    path_ = std::string(getcwd(nullptr, 0)) + "/" + path_;
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    const size_t slash = file.rfind('/');
    std::error_code error;
    std::filesystem::create_directories(file.substr(0, slash), error);
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> Names(const Json::Value& object) {
  return object.getMemberNames();
}

TEST(TextUtilsTest, Utf8Check) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain text\t\r\n", true},
      {"\xED\x95\x9C\xEA\xB8\x80", true},  // Hangul
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"esc \x1B", false},
      {"del \x7F", false},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // encoded surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
  EXPECT_FALSE(IsValidUtf8(nullptr));
}

TEST(TextUtilsTest, ToUtf8ConvertsOnlyWhatIsNotUtf8) {
  setenv("HVCR_ANSI_CODEPAGE", "CP949", 1);
  EXPECT_EQ(ToUtf8("\xC7\xD1\xB1\xDB"), "\xED\x95\x9C\xEA\xB8\x80");  // Hangul in CP949
  EXPECT_EQ(ToUtf8("\xED\x95\x9C\xEA\xB8\x80"), "\xED\x95\x9C\xEA\xB8\x80");
  setenv("HVCR_ANSI_CODEPAGE", "UTF-8", 1);
  EXPECT_EQ(ToUtf8("a\x1B"
                   "b"),
            "a\x1B"
            "b");  // refused by the check, kept by the conversion
  EXPECT_EQ(ToUtf8("a\xFF"
                   "b"),
            "a\xEF\xBF\xBD"
            "b");
  unsetenv("HVCR_ANSI_CODEPAGE");
}

TEST(TextUtilsTest, WideConversions) {
  const std::u16string with_nul(u"ab\0cd", 5);
  EXPECT_EQ(WideToUtf8(with_nul), "ab");
  std::string out = "x";
  EXPECT_EQ(WideToUtf8Strict(with_nul, &out), 0);
  EXPECT_EQ(out, std::string("ab\0cd", 5));
  EXPECT_EQ(WideToUtf8Strict(u"a\xD800", &out), 1113);
  EXPECT_EQ(out, "");
  EXPECT_EQ(WideToUtf8Strict(u"", &out), 87);
  EXPECT_EQ(WideToUtf8(u"a\xD800"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
}

TEST(TextUtilsTest, Base64) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  const uint8_t ff[] = {0xFF};
  const uint8_t two[] = {0x01, 0x02};
  EXPECT_EQ(Base64Encode(abc, 3), "YWJj");
  EXPECT_EQ(Base64Encode(ff, 1), "/w==");
  EXPECT_EQ(Base64Encode(two, 2), "AQI=");
  EXPECT_EQ(Base64Encode(nullptr, 0), "");
}

TEST(TextUtilsTest, TimeStampsCarryTheZonesOffset) {
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})");
  for (auto [zone, offset] :
       {std::pair{"Asia/Seoul", "+0900"}, std::pair{"EST5", "-0500"}, std::pair{"UTC", "+0000"}}) {
    setenv("TZ", zone, 1);
    tzset();
    const std::string stamp = LocalTimeStamp();
    EXPECT_EQ(stamp.size(), 28u) << stamp;
    EXPECT_TRUE(std::regex_match(stamp, form)) << stamp;
    EXPECT_EQ(stamp.substr(23), offset);
    EXPECT_EQ(UtcOffsetText(), offset);
  }
  // A file's stamp is its creation instant, shown in the zone of now.
  TempDir dir;
  const std::string before = LocalTimeStamp().substr(0, 16);
  const std::string file = dir.Write("f", "x");
  const std::string stamp = FileTimeStamp(file).substr(0, 16);
  EXPECT_TRUE(stamp == before || stamp == LocalTimeStamp().substr(0, 16)) << stamp;
  EXPECT_EQ(FileTimeStamp(dir.path() + "/missing").size(), 28u);
  setenv("TZ", "Asia/Seoul", 1);
  tzset();
}

TEST(TextUtilsTest, ReadUtf8TextFile) {
  TempDir dir;
  EXPECT_EQ(ReadUtf8TextFile(dir.Write("bom", "\xEF\xBB\xBFline1\r\nline2")), "line1\nline2");
  EXPECT_EQ(ReadUtf8TextFile(dir.Write("le", std::string("\xFF\xFE"
                                                         "a\0\x5C\xD5",
                                                         6))),
            "a\xED\x95\x9C");
  EXPECT_EQ(ReadUtf8TextFile(dir.Write("be", std::string("\xFE\xFF\0a", 4))), "");
  EXPECT_EQ(ReadUtf8TextFile(dir.Write("nul", std::string("ab\0cd", 5))), "ab");
  EXPECT_EQ(ReadUtf8TextFile(dir.Write("empty", "")), "");
  EXPECT_EQ(ReadUtf8TextFile(dir.path() + "/missing"), "");
}

TEST(RecordsTest, ExecutionGuidIsTakenOnlyWhenItCanNameAFile) {
  const std::string hex = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string xml;
    std::string found;
    bool safe;
  } cases[] = {
      {"<a><ExecutionGuid>" + hex + "</ExecutionGuid></a>", hex, true},
      {"<a>\n<ExecutionGuid>" + hex + "</ExecutionGuid>\n<b>x</b>", hex, true},
      {"<CrashGUID>x</CrashGUID>", "", false},
      {"<ExecutionGuid></ExecutionGuid>", "", false},
      {"<ExecutionGuid>../../etc/x</ExecutionGuid>", "../../etc/x", false},
      {"<ExecutionGuid>a b</ExecutionGuid><ExecutionGuid>c1</ExecutionGuid>", "c1", true},
      // A run of allowed characters in a hostile file: no recursion, no match.
      {"<ExecutionGuid>" + std::string(1000000, '1'), "", false},
  };
  for (const Case& c : cases) {
    const std::string guid = ExtractExecutionGuid(c.xml);
    EXPECT_EQ(guid, c.found) << c.xml.substr(0, 80);
    EXPECT_EQ(IsSafeId(guid), c.safe) << guid;
  }
  // Opening tags by the hundred thousand, none of them closed: one pass over
  // the text, whose end still holds a good id.
  std::string opened;
  for (int i = 0; i < 300000; ++i)
    opened += "<ExecutionGuid>";
  EXPECT_EQ(ExtractExecutionGuid(opened), "");
  EXPECT_EQ(ExtractExecutionGuid(opened + " <ExecutionGuid>c1</ExecutionGuid>"), "c1");
  const std::string id = NewExecutionId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_NE(id, NewExecutionId());
}

TEST(RecordsTest, AppIds) {
  for (const char* good : {"com.halvan.hvcr.vesk.rc", "hvcr appid", "1a.b", "..x", ".hidden"})
    EXPECT_TRUE(IsSafeAppId(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "a\nb"})
    EXPECT_FALSE(IsSafeAppId(bad)) << bad;
  EXPECT_EQ(UrlPathPart("com.a-b_c~d"), "com.a-b_c~d");
  EXPECT_EQ(UrlPathPart("a b:3?#"), "a%20b%3A3%3F%23");
}

TEST(RecordsTest, ExecutionRecordReadsBackAndRefusesDamagedOnes) {
  AppRecord record;
  record.app_version = "1.2.3";
  record.app_build_number = "(undefined)";
  record.os_version = "6.1.0";
  record.os_locale = "ko-KR";
  record.screen_x = 1280;
  record.screen_y = 1024;
  record.rdp = true;
  const std::string text = ExecutionRecordText(record, "2024-01-31T23:59:59.123+0900");
  EXPECT_EQ(text,
            "{\n   \"appBuildNumber\" : \"(undefined)\",\n   \"appStartTime\" : "
            "\"2024-01-31T23:59:59.123+0900\",\n   \"appVersion\" : \"1.2.3\",\n   \"osLocale\" : "
            "\"ko-KR\",\n   \"osVersion\" : \"6.1.0\",\n   \"rdp\" : true,\n   \"screenX\" : "
            "1280,\n   \"screenY\" : 1024\n}");
  AppRecord back;
  ASSERT_TRUE(ParseExecutionRecord(text, &back));
  EXPECT_EQ(back.app_start_time, "2024-01-31T23:59:59.123+0900");
  EXPECT_EQ(back.app_version, "1.2.3");
  EXPECT_EQ(back.screen_y, 1024);
  EXPECT_TRUE(back.rdp);
  AppRecord untouched;
  untouched.app_version = "keep";
  for (const char* damaged :
       {"", "{\"appVersion\": ", "[1]", "{\"appVersion\": 5}", "{\"appStartTime\":\"a\"}"}) {
    EXPECT_FALSE(ParseExecutionRecord(damaged, &untouched)) << damaged;
    EXPECT_EQ(untouched.app_version, "keep");
  }
}

TEST(BreadcrumbStoreTest, KeepsTheNewestHundred) {
  TempDir dir;
  BreadcrumbStore store;
  store.set_file_path(dir.path() + "/x.breadcrumb.json");
  for (int i = 1; i <= 101; ++i)
    ASSERT_TRUE(store.Add(std::to_string(i), kUserDefined, "t"));
  EXPECT_EQ(store.count(), 100);
  Json::Value file;
  ASSERT_TRUE(ParseJson(ReadAll(dir.path() + "/x.breadcrumb.json"), &file));
  ASSERT_EQ(file.size(), 100u);
  EXPECT_EQ(file[0]["breadcrumb"].asString(), "2");
  EXPECT_EQ(file[99]["breadcrumb"].asString(), "101");
  EXPECT_EQ(Names(file[0]), (std::vector<std::string>{"breadcrumb", "time", "type"}));

  // A loaded file far longer than the capacity is cut to it by the next add,
  // in one step.
  Json::Value long_list(Json::arrayValue);
  for (int i = 0; i < 100000; ++i)
    long_list.append(file[0]);
  const std::string loaded = dir.Write("long.breadcrumb.json", WriteJson(long_list));
  BreadcrumbStore other;
  ASSERT_TRUE(other.Load(loaded));
  EXPECT_EQ(other.count(), 100000);
  other.Add(std::u16string(u"\xD800"), kCrash, "t");  // invalid UTF-16: stored empty
  EXPECT_EQ(other.count(), 100);
  EXPECT_EQ(other.Copy()[99]["breadcrumb"].asString(), "");
}

TEST(BreadcrumbStoreTest, AddsFromSeveralThreadsAtOnce) {
  TempDir dir;
  BreadcrumbStore store;
  store.set_file_path(dir.path() + "/x.breadcrumb.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i)
        store.Add("thread " + std::to_string(t) + " crumb " + std::to_string(i), kUserDefined, "t");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const Json::Value list = store.Copy();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(store.count(), 100);
  for (const Json::Value& entry : list)
    EXPECT_EQ(entry["breadcrumb"].asString().rfind("thread ", 0), 0u) << entry.toStyledString();
  Json::Value file;
  ASSERT_TRUE(ParseJson(ReadAll(dir.path() + "/x.breadcrumb.json"), &file));
  EXPECT_EQ(file, list);
}

TEST(BreadcrumbStoreTest, FilesThatCannotBeReadOrWritten) {
  TempDir dir;
  // A store never filled writes null; after a load, an empty list.
  BreadcrumbStore fresh;
  fresh.set_file_path(dir.path() + "/a.breadcrumb.json");
  ASSERT_TRUE(fresh.Clear());
  EXPECT_EQ(ReadAll(dir.path() + "/a.breadcrumb.json"), "null");
  BreadcrumbStore loaded;
  EXPECT_FALSE(loaded.Load(dir.path() + "/missing.json"));
  loaded.set_file_path(dir.path() + "/b.breadcrumb.json");
  ASSERT_TRUE(loaded.Clear());
  EXPECT_EQ(ReadAll(dir.path() + "/b.breadcrumb.json"), "[]");

  // A damaged file (a crash in the middle of an old-style write) loads as an
  // empty trail instead of stopping the report.
  BreadcrumbStore damaged;
  EXPECT_TRUE(damaged.Load(dir.Write("c.breadcrumb.json", "[ { \"breadcrumb\" : \"x")));
  EXPECT_EQ(damaged.count(), 0);
  EXPECT_TRUE(damaged.Copy().isArray());

  // A file that cannot be written: the add says so, the entry stays.
  BreadcrumbStore unwritable;
  unwritable.set_file_path(dir.Write("file", "") + "/under-a-file.json");
  EXPECT_FALSE(unwritable.Add("kept", kUserDefined, "t"));
  EXPECT_EQ(unwritable.Copy()[0]["breadcrumb"].asString(), "kept");
}

void SetMtime(const std::string& path, time_t seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  utimes(path.c_str(), times);
}

TEST(DataDirTest, CleanupKeepsTheNewestHundredExecutions) {
  TempDir dir;
  for (int i = 0; i < 101; ++i) {
    const std::string id = "id" + std::to_string(i);
    SetMtime(dir.Write(id + ".execution.json", "{}"), 1000000 + i);
    dir.Write(id + ".breadcrumb.json", "[]");
  }
  dir.Write("id0.dmp", "dump");
  CleanupExecutions(dir.path(), "current");
  EXPECT_FALSE(Exists(dir.path() + "/id0.execution.json"));
  EXPECT_FALSE(Exists(dir.path() + "/id0.breadcrumb.json"));
  EXPECT_TRUE(Exists(dir.path() + "/id0.dmp"));  // dumps are not records
  EXPECT_TRUE(Exists(dir.path() + "/id1.execution.json"));
  CleanupExecutions(dir.path(), "current");  // 100 left: nothing more
  EXPECT_TRUE(Exists(dir.path() + "/id1.execution.json"));
}

TEST(DataDirTest, RemoveFilesByExactExtension) {
  TempDir dir;
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {{"tmp", true},    {"a.tmp", true},   {"a.b.tmp", true},
               {"a.TMP", false}, {".x.tmp", false}, {"a.tmpx", false}};
  for (const Case& c : cases)
    dir.Write(c.name, "x");
  mkdir((dir.path() + "/d.tmp").c_str(), 0700);
  RemoveFilesByExtension(dir.path(), "tmp", "current");
  for (const Case& c : cases)
    EXPECT_EQ(!Exists(dir.path() + "/" + c.name), c.removed) << c.name;
  EXPECT_TRUE(Exists(dir.path() + "/d.tmp"));
  EXPECT_EQ(FindFileByExtension(dir.path(), "tmpx", false), "a.tmpx");
  EXPECT_EQ(FindFileByExtension(dir.path(), "tmpx", true), dir.path() + "/a.tmpx");
  EXPECT_EQ(FindFileByExtension(dir.path() + "/none", "tmpx", true), "");
}

TEST(DataDirTest, LockIsExclusiveAndGoneOnRelease) {
  TempDir dir;
  const std::string path = dir.path() + "/hvcr.lock";
  DataDirectoryLock first, second;
  ASSERT_TRUE(first.Acquire(path));
  EXPECT_FALSE(first.Acquire(path));
  EXPECT_FALSE(second.Acquire(path));
  first.Release();
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(second.Acquire(path));
}

TEST(FilesTest, OnlyRegularFilesAreRead) {
  TempDir dir;
  // A FIFO would block a reader for ever (while it holds the folder's lock);
  // links and folders are refused as well.
  const std::string fifo = dir.path() + "/CrashContext.runtime-xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(dir.Write("target", "text").c_str(), link.c_str()), 0);
  for (const std::string& path : {fifo, link, dir.path()}) {
    SCOPED_TRACE(path);
    std::string bytes = "x";
    EXPECT_FALSE(ReadFileBytes(path, &bytes, 1024));
    EXPECT_EQ(bytes, "");
    vesk::platform::ScopedFd file;
    EXPECT_EQ(OpenLockedFile(path, &bytes, 1024, &file), LockedRead::kUnreadable);
    EXPECT_EQ(ReadUtf8TextFile(path), "");
  }
  std::string bytes;
  EXPECT_TRUE(ReadFileBytes(dir.path() + "/target", &bytes, 1024));
  EXPECT_EQ(bytes, "text");
  EXPECT_FALSE(ReadFileBytes(dir.path() + "/target", &bytes, 3));  // larger than allowed
}

int RefuseRenameFlags(const char*, const char*) {
  errno = EINVAL;  // as NFS, 9p and FUSE file systems answer
  return -1;
}

TEST(FilesTest, AReportWaitingForTheServerIsNeverReplaced) {
  for (RenameNoReplaceFunction rename : {RenameNoReplaceFunction(nullptr), &RefuseRenameFlags}) {
    SCOPED_TRACE(rename ? "file system without rename flags" : "local file system");
    SetRenameNoReplaceForTesting(rename);
    TempDir dir;
    EXPECT_EQ(StoreReport(dir.path(), "id", "dumprp", "first"), dir.path() + "/id.dumprp");
    EXPECT_EQ(StoreReport(dir.path(), "id", "dumprp", "second"), dir.path() + "/id-2.dumprp");
    EXPECT_EQ(ReadAll(dir.path() + "/id.dumprp"), "first");
    EXPECT_EQ(ReadAll(dir.path() + "/id-2.dumprp"), "second");
    EXPECT_FALSE(Exists(dir.path() + "/id.tmp"));
    EXPECT_EQ(StoreReport(dir.path(), "id", "dumprp", ""), "");  // nothing to store
  }
  SetRenameNoReplaceForTesting(nullptr);
}

TEST(CrashHandlerTest, EveryInstallingThreadHasAnAlternateStackOfItsOwn) {
  TempDir dir;
  // The first start installs on this thread, a later resume on another one.
  ASSERT_TRUE(InstallCrashHandler(dir.path(), NewExecutionId(), NewExecutionId()));
  stack_t first{};
  ASSERT_EQ(sigaltstack(nullptr, &first), 0);
  UninstallCrashHandler();
  stack_t second{};
  std::thread([&] {
    ASSERT_TRUE(InstallCrashHandler(dir.path(), NewExecutionId(), NewExecutionId()));
    ASSERT_EQ(sigaltstack(nullptr, &second), 0);
    UninstallCrashHandler();
  }).join();
  EXPECT_FALSE(first.ss_flags & SS_DISABLE);
  EXPECT_FALSE(second.ss_flags & SS_DISABLE);
  const auto* a = static_cast<const char*>(first.ss_sp);
  const auto* b = static_cast<const char*>(second.ss_sp);
  EXPECT_TRUE(a + first.ss_size <= b || b + second.ss_size <= a) << "one stack for two threads";
}

void HostSignalHandler(int) {}

TEST(CrashHandlerTest, UninstallLeavesWhatTheHostInstalledAfterUs) {
  TempDir dir;
  struct sigaction segv_before {
  }, bus_before{};
  sigaction(SIGSEGV, nullptr, &segv_before);
  sigaction(SIGBUS, nullptr, &bus_before);
  ASSERT_TRUE(InstallCrashHandler(dir.path(), NewExecutionId(), NewExecutionId()));
  struct sigaction host {};
  host.sa_handler = &HostSignalHandler;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &host, nullptr), 0);
  UninstallCrashHandler();
  struct sigaction now {};
  sigaction(SIGSEGV, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &HostSignalHandler);  // the host's stays
  sigaction(SIGBUS, nullptr, &now);               // ours gave way to what was before
  EXPECT_EQ(reinterpret_cast<void*>(now.sa_sigaction),
            reinterpret_cast<void*>(bus_before.sa_sigaction));
  sigaction(SIGSEGV, &segv_before, nullptr);
}

TEST(DataDirTest, DataDirectoryIsPrivate) {
  TempDir dir;
  setenv("XDG_STATE_HOME", (dir.path() + "/state").c_str(), 1);
  std::string data;
  ASSERT_TRUE(MakeDataDirectory("com.example.app", &data));
  EXPECT_EQ(data, dir.path() + "/state/Halvan/HvcrData/com.example.app");
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted in place of a folder is refused.
  symlink("/tmp", (dir.path() + "/state/Halvan/HvcrData/planted").c_str());
  EXPECT_FALSE(MakeDataDirectory("planted", &data));
  unsetenv("XDG_STATE_HOME");
}

// A machine described by files.
std::string FullSysroot(const TempDir& dir) {
  dir.Write("root/etc/os-release",
            "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  dir.Write("root/sys/class/dmi/id/board_vendor", "ACME Inc.\n");
  dir.Write("root/sys/class/dmi/id/board_name", "Board 9000\n");
  dir.Write("root/proc/cpuinfo",
            "processor\t: 0\nmodel name\t: Test CPU @ 3GHz\n\nprocessor\t: 1\nmodel name\t: Test "
            "CPU @ 3GHz\n");
  dir.Write("root/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  dir.Write("root/proc/meminfo",
            "MemTotal:       2048 kB\nMemFree:  100 kB\nMemAvailable:   512 kB\n");
  // card0 and card1 the same adapter, card2 another one, then card3 as card0.
  const char* ids[][3] = {{"0x8086", "0x3e92", "i915"},
                          {"0x8086", "0x3e92", "i915"},
                          {"0x10de", "0x1c82", "nouveau"},
                          {"0x8086", "0x3e92", "i915"}};
  for (int i = 0; i < 4; ++i) {
    const std::string card = "root/sys/class/drm/card" + std::to_string(i) + "/device/";
    dir.Write(card + "vendor", std::string(ids[i][0]) + "\n");
    dir.Write(card + "device", std::string(ids[i][1]) + "\n");
    dir.Write(card + "uevent", std::string("DRIVER=") + ids[i][2] + "\nPCI_ID=x\n");
  }
  dir.Write("root/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  dir.Write("root/usr/share/misc/pci.ids",
            "# ids\n8086  Intel Corporation\n\t3e92  UHD Graphics 630\n10de  NVIDIA\n");
  return dir.path() + "/root";
}

TEST(SysInfoTest, FullAndBareMachines) {
  TempDir dir;
  const SysInfo full(FullSysroot(dir));
  EXPECT_EQ(full.OsProductName(), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(full.DeviceText(), "[ACME Inc.] Board 9000");
  EXPECT_EQ(full.ProcessorNames(),
            "[Processor 0] Test CPU @ 3GHz\n[Processor 1] Test CPU @ 3GHz\n");
  uint64_t total = 0, available = 0;
  ASSERT_TRUE(full.ReadMemory(&total, &available));
  EXPECT_EQ(total, 2048u * 1024);
  EXPECT_EQ(available, 512u * 1024);
  Json::Value gpus = full.GraphicDevices();
  ASSERT_EQ(gpus.size(), 3u) << WriteJson(gpus);
  EXPECT_EQ(gpus[0].asString(), "Intel Corporation UHD Graphics 630");
  EXPECT_EQ(gpus[1].asString(), "nouveau [10de:1c82]");  // not in the id list
  EXPECT_EQ(gpus[2].asString(), "Intel Corporation UHD Graphics 630");

  const SysInfo bare(dir.path() + "/nothing");
  EXPECT_EQ(bare.OsProductName(), "Unknown");
  EXPECT_EQ(bare.DeviceText(), "Unknown");
  EXPECT_EQ(bare.ProcessorNames(), "Unknown");
  EXPECT_TRUE(bare.GraphicDevices().isInt());
  EXPECT_EQ(bare.GraphicDevices().asInt(), 0);
  dir.Write("half/sys/class/dmi/id/board_vendor", "ACME\n");
  dir.Write("half/sys/class/drm/version", "x");
  const SysInfo half(dir.path() + "/half");
  EXPECT_EQ(half.DeviceText(), "Unknown");
  EXPECT_TRUE(half.GraphicDevices().isArray());
  EXPECT_EQ(half.GraphicDevices().size(), 0u);

  Json::Value disks(Json::objectValue);
  SysInfo::AddDiskSpace("/", &disks, "total", "free");
  SysInfo::AddDiskSpace(dir.path() + "/missing", &disks, "total2", "free2");
  EXPECT_TRUE(disks["total"].isUInt64());
  EXPECT_GT(disks["total"].asUInt64(), 0u);
  EXPECT_EQ(disks["total2"].asString(), "");
  EXPECT_EQ(disks["free2"].asString(), "");
}

class ReportBuilderTest : public testing::Test {
 protected:
  ReportBuilderTest() : sys_(FullSysroot(dir_)) {
    record_.execution_id = "fedcba9876543210fedcba9876543210";
    record_.app_version = "1.2.3";
    record_.os_version = "6.1.0";
    record_.screen_x = 800;
    record_.screen_y = 600;
  }
  ReportSource source_{"com.example.app", "0123456789abcdef0123456789abcdef"};
  TempDir dir_;
  SysInfo sys_;
  AppRecord record_;
};

TEST_F(ReportBuilderTest, RunInformationDocument) {
  record_.app_start_time = "2024-01-31T23:59:59.123+0900";
  ReportBuilder builder(source_, &record_, &sys_);
  Json::Value doc;
  const std::string text = builder.BuildRunInfoDocument();
  ASSERT_TRUE(ParseJson(text, &doc));
  EXPECT_EQ(Names(doc), (std::vector<std::string>{"app", "device", "os", "session"}));
  EXPECT_EQ(Names(doc["app"]),
            (std::vector<std::string>{"appId", "build", "hvcrVersion", "version"}));
  EXPECT_EQ(doc["app"]["hvcrVersion"].asString(), "1.0.4");
  EXPECT_EQ(doc["device"].asString(), "[ACME Inc.] Board 9000");
  EXPECT_EQ(doc["os"]["name"].asString(), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(doc["session"]["appStartTime"].asString(), "2024-01-31T23:59:59.123+0900");
  EXPECT_EQ(doc["session"]["hvcrExecutionId"].asString(), record_.execution_id);
  // The writer's layout: three blanks, " : ", sorted members, no final line end.
  EXPECT_EQ(text.substr(0, 16), "{\n   \"app\" : \n  ");
  EXPECT_NE(text.find("\n      \"appId\" : \"com.example.app\",\n"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ReportBuilderTest, CrashDocumentByKind) {
  Json::Value crumbs(Json::arrayValue);
  Json::Value entry(Json::objectValue);
  entry["breadcrumb"] = "x";
  entry["time"] = "t";
  entry["type"] = 0;
  crumbs.append(entry);
  struct Case {
    ReportKind kind;
    const char* data_type;
    bool has_note;
    const char* first_data;
    unsigned crumb_count;
  } cases[] = {{kMinidump, "miniDump", true, "DUMP", 1},
               {kStacktrace, "stacktrace", false, "DUMP", 1},
               {kSampled, "(sampled)", false, "", 0}};
  for (const Case& c : cases) {
    ReportBuilder builder(source_, &record_, &sys_);
    builder.SetData(std::string("DUMP\0tail", 9));
    builder.SetUserNote("note");
    builder.extra_text = "{\"ProcessName\":\"vesk\",\"n\":\"\xED\x95\x9C\"}";
    const std::string text = builder.BuildCrashDocument(c.kind, "ct", true, crumbs, false);
    Json::Value doc;
    ASSERT_TRUE(ParseJson(text, &doc));
    EXPECT_EQ(Names(doc),
              (std::vector<std::string>{"app", "crash", "device", "os", "session", "system"}));
    const Json::Value& crash = doc["crash"];
    EXPECT_EQ(crash["dataType"].asString(), c.data_type);
    EXPECT_EQ(crash["crashTime"].asString(), "ct");
    EXPECT_EQ(crash["isHandled"].asBool(), c.kind == kStacktrace);
    EXPECT_EQ(crash.isMember("userNote"), c.has_note);
    ASSERT_EQ(crash["data"].size(), 1u);
    EXPECT_EQ(crash["data"][0].asString(), c.first_data);
    EXPECT_EQ(crash["breadcrumbs"].size(), c.crumb_count);
    EXPECT_EQ(crash["log"].asString(), "");
    EXPECT_EQ(doc["app"]["extra"]["ProcessName"].asString(), "vesk");
    EXPECT_NE(text.find("\\ud55c"), std::string::npos);  // non-ASCII escaped
    EXPECT_EQ(Names(doc["system"]["net"]), (std::vector<std::string>{"mobileNetwork", "wifi"}));
  }
}

TEST_F(ReportBuilderTest, SystemSectionAndFallbacks) {
  ReportBuilder builder(source_, &record_, &sys_);
  builder.extra_text = "not json";
  builder.SetUnrealContext("");
  Json::Value doc;
  ASSERT_TRUE(
      ParseJson(builder.BuildCrashDocument(kStacktrace, "ct", false, Json::Value(), true), &doc));
  EXPECT_FALSE(doc["app"].isMember("extra"));
  EXPECT_EQ(doc["gameEngine"]["unreal"].asString(), "");
  EXPECT_TRUE(doc["crash"]["breadcrumbs"].isNull());
  const Json::Value& system = doc["system"];
  EXPECT_EQ(system["cpu"]["desc"].asString(),
            "[Processor 0] Test CPU @ 3GHz\n[Processor 1] Test CPU @ 3GHz\n");
  EXPECT_EQ(system["cpu"]["arch"].asString(), "x64 (AMD or Intel)");
  EXPECT_EQ(system["cpu"]["usage"].asDouble(), 0.0);  // the fixed counters did not move
  EXPECT_EQ(system["memoryTotal"].asUInt64(), 2048u * 1024);
  EXPECT_EQ(system["memoryUsage"].asUInt64(), 1536u * 1024);
  EXPECT_EQ(system["screenResolutionWidth"].asInt(), 800);
  EXPECT_EQ(system["timeZone"].asString(), UtcOffsetText());
  EXPECT_EQ(system["graphicDevices"].size(), 3u);
  EXPECT_TRUE(system["net"]["ipList"].isArray());
  EXPECT_EQ(system["battery"].asDouble(), 0.0);
  // An empty start time is filled at building, and kept.
  EXPECT_EQ(record_.app_start_time.size(), 28u);
  EXPECT_EQ(doc["session"]["appStartTime"].asString(), record_.app_start_time);
}

TEST_F(ReportBuilderTest, CpuUsageIsTheLoadSinceTheBuilderWasMade) {
  const std::string stat = dir_.path() + "/root/proc/stat";
  ReportBuilder builder(source_, &record_, &sys_);
  // 300 busy and 100 idle jiffies pass after the builder was made.
  std::ofstream(stat) << "cpu  400 0 100 900 0 0 0 0 0 0\n";
  EXPECT_FLOAT_EQ(builder.SampleCpuUsage(), 75.0f);
}

}  // namespace
}  // namespace hvcr

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/registry/registry_store.h"
#include "platform/test_support/scratch_dir.h"

namespace vesk::platform {
namespace {

constexpr RegistryRoot kUser = RegistryRoot::kCurrentUser;
constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;
constexpr char16_t kVeskKey[] = u"Software\\HALVAN\\Vesk";

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    setenv("VESK_REGISTRY_ROOT", root_.c_str(), 1);
  }
  std::string UserFile() const { return root_ + "/user/registry.json"; }
  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void WriteFile(const std::string& path, const std::string& text) const {
    mkdir((root_ + "/user").c_str(), 0700);
    std::ofstream(path) << text;
  }
  std::vector<std::string> UserFolderEntries() const {
    std::vector<std::string> names;
    DIR* dir = opendir((root_ + "/user").c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
      if (entry->d_name[0] != '.')
        names.push_back(entry->d_name);
    }
    if (dir)
      closedir(dir);
    return names;
  }
  const test::ScratchDir scratch_{"vesk_registry_test"};
  const std::string root_ = scratch_.path();
};

TEST_F(RegistryStoreTest, StringsAndDwordsRoundTrip) {
  std::u16string text;
  uint32_t number = 0;
  EXPECT_FALSE(RegistryKeyExists(kUser, kVeskKey));
  EXPECT_FALSE(RegistryReadString(kUser, kVeskKey, u"NotiPopup", &text));

  ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"NotiPopup", u"0"));
  ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"veskSystemValAccount",
                                  u"\uC5C5\uB370\uC774\uD2B8 \U0001F3AE \"q\" \\ end"));
  ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"Empty", u""));
  ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"WithNul", std::u16string(u"a\0b", 3)));
  ASSERT_TRUE(RegistryWriteDword(kUser, kVeskKey, u"Count", 0xFFFFFFFFu));
  ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"NotiPopup", u"1"));  // overwrite

  EXPECT_TRUE(RegistryKeyExists(kUser, kVeskKey));
  ASSERT_TRUE(RegistryReadString(kUser, kVeskKey, u"NotiPopup", &text));
  EXPECT_EQ(text, u"1");
  ASSERT_TRUE(RegistryReadString(kUser, kVeskKey, u"veskSystemValAccount", &text));
  EXPECT_EQ(text, u"\uC5C5\uB370\uC774\uD2B8 \U0001F3AE \"q\" \\ end");
  ASSERT_TRUE(RegistryReadString(kUser, kVeskKey, u"Empty", &text));
  EXPECT_EQ(text, u"");
  ASSERT_TRUE(RegistryReadString(kUser, kVeskKey, u"WithNul", &text));
  EXPECT_EQ(text, std::u16string(u"a\0b", 3));
  ASSERT_TRUE(RegistryReadDword(kUser, kVeskKey, u"Count", &number));
  EXPECT_EQ(number, 0xFFFFFFFFu);

  // Types are kept apart.
  EXPECT_FALSE(RegistryReadDword(kUser, kVeskKey, u"NotiPopup", &number));
  EXPECT_FALSE(RegistryReadString(kUser, kVeskKey, u"Count", &text));

  // The other root is a store of its own.
  EXPECT_FALSE(RegistryKeyExists(kMachine, kVeskKey));
  ASSERT_TRUE(RegistryWriteString(kMachine, u"SOFTWARE\\HALVAN\\Vesk", u"Lang", u"ko-KR"));
  ASSERT_TRUE(RegistryReadString(kMachine, kVeskKey, u"lang", &text));
  EXPECT_EQ(text, u"ko-KR");
  EXPECT_FALSE(RegistryReadString(kUser, kVeskKey, u"Lang", &text));

  // Invalid UTF-16 cannot be stored and changes nothing.
  EXPECT_FALSE(
      RegistryWriteString(kUser, kVeskKey, u"NotiPopup", std::u16string(1, char16_t(0xD800))));
  ASSERT_TRUE(RegistryReadString(kUser, kVeskKey, u"NotiPopup", &text));
  EXPECT_EQ(text, u"1");
}

TEST_F(RegistryStoreTest, KeysAndNamesIgnoreCase) {
  ASSERT_TRUE(
      RegistryWriteString(kUser, u"Software\\HALVAN\\Vesk", u"LogReportServerIP", u"127.0.0.1"));
  ASSERT_TRUE(
      RegistryWriteString(kUser, u"SOFTWARE\\halvan\\VESK\\", u"logreportserverip", u"::1"));
  std::u16string text;
  ASSERT_TRUE(RegistryReadString(kUser, u"software\\Halvan\\vesk", u"LOGREPORTSERVERIP", &text));
  EXPECT_EQ(text, u"::1");
  // One key, one value, in the spelling first used.
  const std::string stored = ReadFile(UserFile());
  EXPECT_NE(stored.find("Software\\\\HALVAN\\\\Vesk"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("SOFTWARE"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("logreportserverip"), std::string::npos) << stored;

  // Parents of a key exist; a sibling with a common prefix does not.
  EXPECT_TRUE(RegistryKeyExists(kUser, u"Software\\halvan"));
  EXPECT_FALSE(RegistryKeyExists(kUser, u"Software\\HAL"));
  ASSERT_TRUE(RegistryCreateKey(kUser, u"Software\\HVCR\\com.halvan.hvcr.vesk.rc"));
  EXPECT_TRUE(RegistryKeyExists(kUser, u"software\\hvcr\\COM.HALVAN.HVCR.VESK.RC"));
  EXPECT_FALSE(RegistryCreateKey(kUser, u""));
}

TEST_F(RegistryStoreTest, DeletesValues) {
  ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"veskSystemValSID", u"sid"));
  ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"veskSystemValSSEC", u"secret"));
  EXPECT_TRUE(RegistryDeleteValue(kUser, kVeskKey, u"VESKSYSTEMVALSSEC"));
  EXPECT_FALSE(RegistryDeleteValue(kUser, kVeskKey, u"veskSystemValSSEC"));
  EXPECT_FALSE(RegistryDeleteValue(kUser, u"Software\\Missing", u"x"));
  std::u16string text;
  EXPECT_FALSE(RegistryReadString(kUser, kVeskKey, u"veskSystemValSSEC", &text));
  EXPECT_TRUE(RegistryReadString(kUser, kVeskKey, u"veskSystemValSID", &text));
  EXPECT_TRUE(RegistryKeyExists(kUser, kVeskKey));  // the key stays
  EXPECT_EQ(ReadFile(UserFile()).find("secret"), std::string::npos);
}

TEST_F(RegistryStoreTest, UserStoreIsOwnerOnlyAndWrittenWhole) {
  // What a writer killed before its rename left is removed by the next change.
  WriteFile(UserFile() + ".tmp.4242", "{ \"half");
  std::vector<std::string> reports;
  SetRegistryErrorReporter([&](const std::string& line) { reports.push_back(line); });
  ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"veskSystemValSSEC", u"secret"));
  SetRegistryErrorReporter(nullptr);
  EXPECT_EQ(reports, (std::vector<std::string>{"Info: registry store " + UserFile() +
                                               ".tmp.4242: left by a writer that did not "
                                               "finish; removed"}));
  struct stat st;
  ASSERT_EQ(lstat((root_ + "/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(UserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the store and its lock file: no temporary file is left behind.
  auto entries = UserFolderEntries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"registry.json", "registry.lock"}));

  // A user folder of another user or a link is not used.
  const std::string other = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  const std::string linked_root = root_ + "/linked";
  ASSERT_EQ(mkdir(linked_root.c_str(), 0700), 0);
  ASSERT_EQ(symlink(other.c_str(), (linked_root + "/user").c_str()), 0);
  setenv("VESK_REGISTRY_ROOT", linked_root.c_str(), 1);
  EXPECT_FALSE(RegistryWriteString(kUser, kVeskKey, u"X", u"y"));
  struct stat other_st;
  ASSERT_EQ(stat((other + "/registry.json").c_str(), &other_st), -1);
}

TEST_F(RegistryStoreTest, CorruptStoreIsReportedAndTreatedAsEmpty) {
  const std::string broken_texts[] = {
      "{ \"Software\\\\HALVAN\\\\Vesk\": { \"NotiPopup\": \"0\" ",  // cut off
      "[1, 2, 3]",                                                  // not an object
      std::string("\0\xFF\xFE garbage", 11),
      "{\"a\":" + std::string(5000, '['),  // deeper than the reader goes
  };
  for (const std::string& broken : broken_texts) {
    WriteFile(UserFile(), broken);
    std::u16string text;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RegistryReadString(kUser, kVeskKey, u"NotiPopup", &text));
    EXPECT_FALSE(RegistryKeyExists(kUser, kVeskKey));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("corrupt"), std::string::npos) << report;
    // The next write replaces it; the broken file is kept aside.
    ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"NotiPopup", u"1"));
    ASSERT_TRUE(RegistryReadString(kUser, kVeskKey, u"NotiPopup", &text));
    EXPECT_EQ(text, u"1");
    EXPECT_EQ(ReadFile(UserFile() + ".corrupt"), broken);
  }

  // Members of the wrong JSON type read as absent.
  WriteFile(UserFile(),
            "{\"Software\\\\HALVAN\\\\Vesk\": {\"A\": [1], \"B\": -5, \"C\": 4294967296, "
            "\"D\": {\"x\": 1}, \"E\": null, \"F\": 2.5},"
            " \"Software\\\\Other\": \"not a key\"}");
  std::u16string text;
  uint32_t number = 0;
  for (const char16_t* name : {u"A", u"B", u"C", u"D", u"E", u"F"}) {
    EXPECT_FALSE(RegistryReadString(kUser, kVeskKey, name, &text));
    EXPECT_FALSE(RegistryReadDword(kUser, kVeskKey, name, &number));
  }
  EXPECT_FALSE(RegistryKeyExists(kUser, u"Software\\Other"));
  EXPECT_TRUE(RegistryWriteDword(kUser, u"Software\\Other", u"N", 7));
  EXPECT_TRUE(RegistryReadDword(kUser, u"Software\\Other", u"N", &number));
  EXPECT_EQ(number, 7u);
}

// A full disk (here a file-size limit): the write fails whole, the store
// keeps what it had, no temporary file stays, and the reporter is told once.
TEST_F(RegistryStoreTest, FailedWriteKeepsTheStoreAndIsReported) {
  ASSERT_TRUE(RegistryWriteString(kUser, kVeskKey, u"Lang", u"en-US"));
  const std::string before = ReadFile(UserFile());
  std::vector<std::string> reports;
  SetRegistryErrorReporter([&](const std::string& line) { reports.push_back(line); });
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = before.size() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::u16string large(4000, u'x');
  EXPECT_FALSE(RegistryWriteString(kUser, kVeskKey, u"Big", large));
  EXPECT_FALSE(RegistryWriteString(kUser, kVeskKey, u"Big", large));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, SIG_DFL);
  SetRegistryErrorReporter(nullptr);
  EXPECT_EQ(ReadFile(UserFile()), before);
  auto entries = UserFolderEntries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"registry.json", "registry.lock"}));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("Error: registry store " + UserFile() + ": cannot be written: ", 0),
            0u)
      << reports[0];
  // Space again: the value is written.
  EXPECT_TRUE(RegistryWriteString(kUser, kVeskKey, u"Big", large));
}

TEST_F(RegistryStoreTest, WritersInSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kWrites = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      for (int i = 0; i < kWrites; ++i) {
        const std::u16string name =
            u"P" + std::u16string(1, char16_t(u'a' + p)) + std::u16string(1, char16_t(u'A' + i));
        ok = RegistryWriteDword(kUser, kVeskKey, name, p * 100 + i) && ok;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      const std::u16string name =
          u"P" + std::u16string(1, char16_t(u'a' + p)) + std::u16string(1, char16_t(u'A' + i));
      uint32_t value = 0;
      ASSERT_TRUE(RegistryReadDword(kUser, kVeskKey, name, &value)) << p << " " << i;
      EXPECT_EQ(value, uint32_t(p * 100 + i));
    }
  }
}

}  // namespace
}  // namespace vesk::platform

#include "agent/update/update_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/src/logger.h"
#include "gtest/gtest.h"
#include "platform/base/process_info.h"
#include "platform/test_support/wait.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("update_check_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "logs");
    LoggerConfig config;
    config.directory = (dir_ / "logs").string() + "/";
    config.encrypt = false;
    config.mac_text = [] { return std::string("00:11:22:33:44:55"); };
    config.now_ms = [] { return int64_t{0}; };
    MainLog().SetConfig(config);
    ASSERT_TRUE(MainLog().Open(false));
    setenv("UPDATER_LOG", (dir_ / "updater.log").c_str(), 1);
    for (const char* name :
         {"UPDATER_EXIT", "UPDATER_RUN_EXIT", "UPDATER_DELAY_MS", "UPDATER_SIGNAL"})
      unsetenv(name);
    options_.updater_path = std::string(std::getenv("VESK_BUILD_DIR")) + "/bin/updater/updater";
    options_.elevation_command = Script("elevate-accept", "exec \"$@\"");
  }
  void TearDown() override {
    MainLog().Close();
    std::filesystem::remove_all(dir_);
  }

  // A shell script standing in for the elevation command.
  std::string Script(const std::string& name, const std::string& body) {
    std::filesystem::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0700);
    return path.string();
  }
  std::string Log() {
    MainLog().Reopen();
    return ReadFile(MainLog().file_path());
  }

  std::filesystem::path dir_;
  UpdateCheckOptions options_;
};

TEST_F(UpdateCheckTest, ExitCodesOfTheCheck) {
  struct Case {
    const char* exit;
    const char* signal;
    GlobalCode code;
  } cases[] = {
      {"0", nullptr, ELUSE_NEED_UPDATE},  {"1", nullptr, ELUSE_NO_NEED_UPDATE},
      {"5", nullptr, ELUSE_RETURN_ERROR}, {"255", nullptr, ELUSE_RETURN_ERROR},
      {"0", "11", ELUSE_RETURN_ERROR},  // ended by a signal
  };
  for (const Case& c : cases) {
    setenv("UPDATER_EXIT", c.exit, 1);
    if (c.signal)
      setenv("UPDATER_SIGNAL", c.signal, 1);
    else
      unsetenv("UPDATER_SIGNAL");
    EXPECT_EQ(OpenUpdateSystem(options_), c.code) << c.exit << " " << (c.signal ? c.signal : "");
  }
  EXPECT_NE(ReadFile(dir_ / "updater.log").find("vesk-update-check pid"), std::string::npos);
}

TEST_F(UpdateCheckTest, WhatEachOutcomeLogs) {
  struct Case {
    const char* name;
    const char* exit;
    bool missing_updater;
    const char* elevation;  // the elevation command's script; null: it grants
    bool must_end;
    bool notified;
    std::vector<std::string> lines;
  } cases[] = {
      {"no update", "1", false, nullptr, false, false, {"Info: No need update"}},
      {"check failed", "5", false, nullptr, false, false, {"Error: Check update fail"}},
      {"no updater",
       "1",
       true,
       nullptr,
       false,
       false,
       {"Error: OpenUpdateSystem: CreateProcess failed: 2"}},
      {"update, elevation refused",
       "0",
       false,
       "exit 126",
       false,
       true,
       {"Error: OpenUpdateSystem: User denied runas permission 1223", "Error: Run update fail"}},
      {"update, elevation command fails",
       "0",
       false,
       "exit 2",
       false,
       true,
       {"Error: Run update fail"}},
      {"update, elevation accepted", "0", false, nullptr, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainLog().Close();
    std::filesystem::remove(MainLog().file_path());
    ASSERT_TRUE(MainLog().Open(false));
    setenv("UPDATER_EXIT", c.exit, 1);
    UpdateCheckOptions options = options_;
    if (c.missing_updater)
      options.updater_path = (dir_ / "missing" / "updater").string();
    if (c.elevation)
      options.elevation_command = Script("elevate-other", c.elevation);
    bool notified = false;
    EXPECT_EQ(CheckForUpdate(options, [&] { notified = true; }), c.must_end);
    EXPECT_EQ(notified, c.notified);
    std::string log = Log();
    for (const std::string& line : c.lines)
      EXPECT_NE(log.find(line), std::string::npos) << line;
    if (c.lines.empty()) {
      EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    }
  }
  // The accepted elevation started the updater's installation run.
  test::WaitUntil(
      [&] { return ReadFile(dir_ / "updater.log").find("vesk-update-run") != std::string::npos; });
  EXPECT_NE(ReadFile(dir_ / "updater.log").find("vesk-update-run pid"), std::string::npos);
}

TEST_F(UpdateCheckTest, HangingUpdaterIsBoundedAndKilled) {
  setenv("UPDATER_DELAY_MS", "hang", 1);
  options_.check_timeout_ms = 300;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckForUpdate(options_, [] { ADD_FAILURE() << "no update was found"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_NE(Log().find("Error: Check update fail"), std::string::npos);
  // The hung updater is gone.
  std::string record = ReadFile(dir_ / "updater.log");
  size_t at = record.find("pid ");
  ASSERT_NE(at, std::string::npos);
  uint32_t pid = static_cast<uint32_t>(std::stoul(record.substr(at + 4)));
  EXPECT_FALSE(platform::ProcessIsAlive(pid));
}

}  // namespace
}  // namespace vesk

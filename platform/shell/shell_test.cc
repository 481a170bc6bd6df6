#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/shell/autostart.h"
#include "platform/shell/launch.h"
#include "platform/shell/shell.h"
#include "platform/test_support/wait.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

class ShellFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("shell_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  void TearDown() override {
    SetLauncherForTests(nullptr);
    fs::remove_all(dir_);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST(Autostart, ExecQuotingKeepsEveryPathOneArgument) {
  struct {
    const char* path;
    const char* exec;  // nullptr: refused
  } cases[] = {
      {"/opt/vesk/vesk", "\"/opt/vesk/vesk\""},
      {"/home/a b/Vesk Agent/vesk", "\"/home/a b/Vesk Agent/vesk\""},
      {"/x/\"q\"/$HOME/`id`", "\"/x/\\\\\"q\\\\\"/\\\\$HOME/\\\\`id\\\\`\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
      {"/x/100%/%u", "\"/x/100%%/%%u\""},
      {"relative/vesk", nullptr},
      {"/x/line\nbreak", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto exec = QuoteExecProgram(c.path);
    if (!c.exec) {
      EXPECT_FALSE(exec) << c.path;
      continue;
    }
    ASSERT_TRUE(exec) << c.path;
    EXPECT_EQ(*exec, c.exec);
    EXPECT_EQ(UnquoteExecProgram(*exec), std::optional<std::string>(c.path));
  }
  // What another program may have written: one plain path counts, arguments
  // or field codes do not.
  EXPECT_EQ(UnquoteExecProgram("/usr/bin/vesk"), std::optional<std::string>("/usr/bin/vesk"));
  EXPECT_FALSE(UnquoteExecProgram("/usr/bin/vesk --hidden"));
  EXPECT_FALSE(UnquoteExecProgram("/usr/bin/vesk %U"));
  EXPECT_FALSE(UnquoteExecProgram("\"/usr/bin/vesk\" \"x\""));
}

TEST_F(ShellFiles, AutostartEntryIsWrittenReadAndRemoved) {
  const std::string program = "/opt/my apps/vesk";
  EXPECT_FALSE(ReadAutostartProgram("Vesk"));
  EXPECT_TRUE(RemoveAutostartEntry("Vesk"));  // none there: still fine
  ASSERT_TRUE(WriteAutostartEntry("Vesk", program));
  const fs::path file = dir_ / "config/autostart/Vesk.desktop";
  EXPECT_EQ(AutostartEntryPath("Vesk"), file.string());
  const std::string text = Read(file);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/vesk\"\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_EQ(ReadAutostartProgram("Vesk"), std::optional<std::string>(program));
  ASSERT_TRUE(RemoveAutostartEntry("Vesk"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(WriteAutostartEntry("Vesk", "vesk"));  // not an absolute path
  EXPECT_FALSE(fs::exists(file));

  // An entry the user switched off does not count; nor does a link put in
  // place of the file's temporary name redirect the write.
  std::ofstream(file) << "[Desktop Entry]\nExec=/opt/vesk\nHidden=true\n";
  EXPECT_FALSE(ReadAutostartProgram("Vesk"));
  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::create_symlink(elsewhere, file.string() + ".tmp");
  EXPECT_FALSE(WriteAutostartEntry("Vesk", program));
  EXPECT_EQ(Read(elsewhere), "keep");
}

TEST(Launch, OnlyWebAddressesGoToTheBrowser) {
  struct {
    const char* url;
    bool web;
  } cases[] = {
      {"https://vesk.example.com/faq", true},
      {"http://127.0.0.1:8080/a?b=c", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https://a b", false},
      {"https://a\nb", false},
      {"--help", false},
      {"HTTPS://upper.example.com", false},
      {"", false},
  };
  std::vector<LaunchRequest> started;
  SetLauncherForTests([&](const LaunchRequest& r, int*) {
    started.push_back(r);
    return true;
  });
  for (const auto& c : cases) {
    EXPECT_EQ(IsWebAddress(c.url), c.web) << c.url;
    started.clear();
    EXPECT_EQ(OpenUrl(c.url), c.web) << c.url;
    if (c.web) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0], (LaunchRequest{"xdg-open", {c.url}, ""}));
    } else {
      EXPECT_TRUE(started.empty()) << c.url;
    }
  }
  SetLauncherForTests(nullptr);
}

TEST_F(ShellFiles, LaunchStartsTheProgramWithItsArgumentsInItsFolder) {
  // A helper script records its arguments and folder; a blank or a quote in
  // an argument reaches it unchanged.
  const fs::path script = dir_ / "record.sh";
  std::ofstream(script)
      << "#!/bin/sh\npwd > \"$0.out\"\nfor a in \"$@\"; do echo \"[$a]\" >> \"$0.out\"; done\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(dir_ / "work");
  ASSERT_TRUE(Launch({script.string(), {"a b", "'; rm -rf x", "$HOME"}, (dir_ / "work").string()}));
  const fs::path out = script.string() + ".out";
  test::WaitUntil([&] { return Read(out).find("[$HOME]") != std::string::npos; });
  EXPECT_EQ(Read(out), (dir_ / "work").string() + "\n[a b]\n['; rm -rf x]\n[$HOME]\n");

  int error = 0;
  EXPECT_FALSE(Launch({(dir_ / "missing").string(), {}, ""}, &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(Launch({"no-such-program-anywhere", {}, ""}, &error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace vesk::platform

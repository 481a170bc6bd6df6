#include "agent/startup/startup_values.h"

#include "gtest/gtest.h"

namespace vesk {
namespace {

TEST(StartupValuesTest, BuildStampFromCompilerTexts) {
  EXPECT_EQ(FormatBuildStamp("Sep 28 2026", "20:44:07"), "Sep282044");
  EXPECT_EQ(FormatBuildStamp("Jan  5 2027", "03:07:59"), "Jan050307");
}

TEST(StartupValuesTest, VersionLabel) {
  EXPECT_EQ(MakeVersionLabel("Sep282044", ""), u"Sep282044");
  EXPECT_EQ(MakeVersionLabel("Sep282044", "1.0.0.0"), u"Sep282044");
  EXPECT_EQ(MakeVersionLabel("Sep282044", "2.3.4.5"), u"Ver 2.3.4.5");
  EXPECT_EQ(MakeVersionLabel(std::string(100, 'x'), "").size(), 63u);
}

TEST(StartupValuesTest, InstalledPathCheck) {
  EXPECT_EQ(ProgramFolderOf("/opt/vesk/vesk"), "/opt/vesk");
  EXPECT_EQ(ProgramFolderOf("/opt/vesk//vesk"), "/opt/vesk");
  EXPECT_EQ(ProgramFolderOf("vesk"), "");
  EXPECT_EQ(ProgramFolderOf("/vesk"), "");

  EXPECT_TRUE(InstallPathMatches("/opt/Vesk", "/opt/Vesk"));
  EXPECT_TRUE(InstallPathMatches("/opt/Vesk", "/OPT/vesk"));
  EXPECT_FALSE(InstallPathMatches("/opt/vesk", "/opt/vesk2"));
  EXPECT_FALSE(InstallPathMatches("/opt/vesk", ""));
  EXPECT_FALSE(InstallPathMatches("", ""));
}

}  // namespace
}  // namespace vesk

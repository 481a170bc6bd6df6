#include "rtc/base/field_trial.h"

#include <gtest/gtest.h>

namespace rtc::field_trial {
namespace {

TEST(FieldTrialTest, TheAgentsTrialsAndTheirParameters) {
  ASSERT_TRUE(InitFieldTrialsFromString(
      "WebRTC-Video-DisableAutomaticResize/Enabled/"
      "WebRTC-ForceSendPlayoutDelay/min_ms:10,max_ms:50/"
      "WebRTC-PcFactoryDefaultBitrates/min:512000,start:1024000,max:4608000/"));
  EXPECT_TRUE(IsEnabled("WebRTC-Video-DisableAutomaticResize"));
  EXPECT_FALSE(IsDisabled("WebRTC-Video-DisableAutomaticResize"));
  const std::string delay = FindFullName("WebRTC-ForceSendPlayoutDelay");
  EXPECT_EQ(GroupParameter(delay, "min_ms"), 10);
  EXPECT_EQ(GroupParameter(delay, "max_ms"), 50);
  const std::string rates = FindFullName("WebRTC-PcFactoryDefaultBitrates");
  EXPECT_EQ(GroupParameter(rates, "start"), 1024000);
  EXPECT_EQ(GroupParameter(rates, "max"), 4608000);
  EXPECT_EQ(FindFullName("WebRTC-Unknown"), "");
  EXPECT_FALSE(IsEnabled("WebRTC-Unknown"));

  // Parameters that are missing, malformed or out of range.
  for (const char* group : {"min:", "min:x", "min:12x", "min:99999999999", "mini:5", ""})
    EXPECT_EQ(GroupParameter(group, "min"), std::nullopt) << group;

  // A malformed text keeps what was installed; nullptr clears.
  EXPECT_FALSE(InitFieldTrialsFromString("WebRTC-A/Enabled"));
  EXPECT_FALSE(InitFieldTrialsFromString("WebRTC-A//"));
  EXPECT_TRUE(IsEnabled("WebRTC-Video-DisableAutomaticResize"));
  EXPECT_TRUE(InitFieldTrialsFromString(nullptr));
  EXPECT_EQ(FindFullName("WebRTC-ForceSendPlayoutDelay"), "");
}

}  // namespace
}  // namespace rtc::field_trial

#include "rtc/pc/rtp_header_extensions.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/base/field_trial.h"
#include "rtc/pc/gst_ptr.h"

namespace rtc {
namespace {

TEST(RtpHeaderExtensionsTest, PlayoutDelayFromTheTrialAndOnTheWire) {
  struct Case {
    const char* trials;
    std::optional<PlayoutDelay> delay;
    uint8_t bytes[3];
  } cases[] = {
      {"WebRTC-ForceSendPlayoutDelay/min_ms:10,max_ms:50/",
       PlayoutDelay{10, 50},
       {0x00, 0x10, 0x05}},
      {"WebRTC-ForceSendPlayoutDelay/min_ms:0,max_ms:40950/",
       PlayoutDelay{0, 40950},
       {0x00, 0x0f, 0xff}},
      {"WebRTC-ForceSendPlayoutDelay/min_ms:40950,max_ms:40950/",
       PlayoutDelay{40950, 40950},
       {0xff, 0xff, 0xff}},
      {"WebRTC-ForceSendPlayoutDelay/min_ms:60,max_ms:50/", std::nullopt, {}},
      {"WebRTC-ForceSendPlayoutDelay/min_ms:-10,max_ms:50/", std::nullopt, {}},
      {"WebRTC-ForceSendPlayoutDelay/min_ms:0,max_ms:40960/", std::nullopt, {}},
      {"WebRTC-ForceSendPlayoutDelay/max_ms:50/", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trials);
    ASSERT_TRUE(field_trial::InitFieldTrialsFromString(c.trials));
    const auto delay = PlayoutDelayFromFieldTrials();
    EXPECT_EQ(delay, c.delay);
    GstStructurePtr s(gst_structure_new_empty("application/x-rtp"));
    AddVideoHeaderExtensions(s.get());
    EXPECT_STREQ(gst_structure_get_string(s.get(), "extmap-3"), kTransportSequenceNumberUri);
    EXPECT_EQ(gst_structure_has_field(s.get(), "extmap-6"), delay.has_value());
    if (!delay)
      continue;
    uint8_t out[3] = {};
    WritePlayoutDelay(*delay, out);
    EXPECT_EQ(out[0], c.bytes[0]);
    EXPECT_EQ(out[1], c.bytes[1]);
    EXPECT_EQ(out[2], c.bytes[2]);
  }
  field_trial::InitFieldTrialsFromString(nullptr);
}

}  // namespace
}  // namespace rtc

#include "rtc/pc/rtcp_feedback.h"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <cstring>

#include "rtc/pc/gst_ptr.h"

namespace rtc {
namespace {

class RtcpFeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gst_is_initialized())
      gst_init(nullptr, nullptr);
  }
};

TEST_F(RtcpFeedbackTest, KeepsEveryReportBlockAndRoundTrip) {
  const int64_t sr_sent_us = 1700000000LL * 1000000 + 250000;
  const int64_t now_us = sr_sent_us + 80000;  // 80 ms later, 30 ms of it held by the viewer
  GstBufferPtr buffer(gst_rtcp_buffer_new(1400));
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer.get(), GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket packet;
  ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet));
  gst_rtcp_packet_rr_set_ssrc(&packet, 0x1234);
  const uint32_t dlsr = 30 * 65536 / 1000;
  // Audio and video in one report: both must be kept.
  gst_rtcp_packet_add_rb(&packet, 111, 64, 5, 1000, 7, NtpMiddle32(sr_sent_us), dlsr);
  gst_rtcp_packet_add_rb(&packet, 222, 0, 0, 2000, 9, 0, 0);
  ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet));
  gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_AFB);
  ASSERT_TRUE(gst_rtcp_packet_fb_set_fci_length(&packet, 3));
  guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
  // REMB: 1 ssrc, 1500000 bps = mantissa 187500 << 3.
  const uint32_t mantissa = 187500;
  const guint8 remb[12] = {'R',
                           'E',
                           'M',
                           'B',
                           1,
                           static_cast<guint8>((3 << 2) | (mantissa >> 16)),
                           static_cast<guint8>(mantissa >> 8),
                           static_cast<guint8>(mantissa),
                           0,
                           0,
                           0,
                           111};
  memcpy(fci, remb, sizeof(remb));
  gst_rtcp_buffer_unmap(&rtcp);

  auto feedback = std::make_shared<RtcpFeedback>(std::vector<uint32_t>{111, 222});
  feedback->OnRtcp(buffer.get(), now_us);
  buffer.reset();
  auto first = feedback->Get(111);
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->fraction_lost, 0.25);
  EXPECT_EQ(first->packets_lost, 5);
  EXPECT_NEAR(first->rtt_ms, 50.0, 0.2);
  auto second = feedback->Get(222);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rtt_ms, -1);  // no sender report of ours seen yet
  EXPECT_EQ(second->highest_seq, 2000u);
  EXPECT_FALSE(feedback->Get(333));
  EXPECT_EQ(feedback->RembBps(1000000), 1500000);
}

TEST_F(RtcpFeedbackTest, IgnoresMalformedPackets) {
  auto feedback = std::make_shared<RtcpFeedback>(std::vector<uint32_t>{0});
  const guint8 junk[] = {0x81, 0xc9, 0x00, 0x07, 0x00, 0x00};
  GstBufferPtr buffer(gst_buffer_new_memdup(junk, sizeof(junk)));
  feedback->OnRtcp(buffer.get(), 0);
  feedback->OnRtcp(nullptr, 0);
  buffer.reset();
  EXPECT_FALSE(feedback->Get(0));
  EXPECT_EQ(feedback->RembBps(1000000), 0);
}

// A viewer may name any ssrc in its report blocks: only blocks about our
// own streams are kept, however many others arrive.
TEST_F(RtcpFeedbackTest, KeepsOnlyReportsOnOurStreams) {
  auto feedback = std::make_shared<RtcpFeedback>(std::vector<uint32_t>{111, 222});
  uint32_t named = 1000;
  for (int compound = 0; compound < 2000; ++compound) {
    GstBufferPtr buffer(gst_rtcp_buffer_new(1400));
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer.get(), GST_MAP_READWRITE, &rtcp);
    GstRTCPPacket packet;
    ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet));
    for (int block = 0; block < 31; ++block)
      gst_rtcp_packet_add_rb(&packet, compound == 1000 && block == 7 ? 222 : named++, 0, 0, 1, 0, 0,
                             0);
    gst_rtcp_buffer_unmap(&rtcp);
    feedback->OnRtcp(buffer.get(), 1000);
  }
  EXPECT_EQ(feedback->tracked(), 1u);
  ASSERT_TRUE(feedback->Get(222));
  EXPECT_EQ(feedback->Get(222)->count, 1u);
  EXPECT_FALSE(feedback->Get(1000));
  EXPECT_FALSE(feedback->Get(111));
}

}  // namespace
}  // namespace rtc

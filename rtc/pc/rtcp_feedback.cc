#include "rtc/pc/rtcp_feedback.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <algorithm>
#include <cstring>

#include "rtc/pc/video_frame.h"

namespace rtc {
namespace {

using Box = std::weak_ptr<RtcpFeedback>;

void OnReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  if (auto self = static_cast<Box*>(data)->lock()) {
    self->OnRtcp(buffer, g_get_real_time());
    self->MarkReceived();
  }
}

}  // namespace

uint32_t NtpMiddle32(int64_t unix_us) {
  constexpr int64_t kNtpUnixOffsetS = 2208988800LL;
  const uint64_t secs = static_cast<uint64_t>(unix_us / 1000000 + kNtpUnixOffsetS);
  const uint64_t frac = (static_cast<uint64_t>(unix_us % 1000000) << 32) / 1000000;
  return static_cast<uint32_t>(((secs & 0xffff) << 16) | (frac >> 16));
}

RtcpFeedback::RtcpFeedback(std::vector<uint32_t> local_ssrcs)
    : local_ssrcs_(std::move(local_ssrcs)) {}

RtcpFeedback::~RtcpFeedback() {
  Detach();
}

bool RtcpFeedback::Attach(GstElement* webrtcbin) {
  MutexLock lock(&mutex_);
  if (session_)
    return true;
  GstElementPtr rtpbin(gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin"));
  if (!rtpbin)
    return false;
  GObjectPtr<GObject> session;
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, session.Receive());
  if (!session)
    return false;
  session_ = std::move(session);
  handler_ = g_signal_connect_data(
      session_.get(), "on-receiving-rtcp", G_CALLBACK(OnReceivingRtcp), new Box(weak_from_this()),
      [](gpointer d, GClosure*) { delete static_cast<Box*>(d); }, GConnectFlags(0));
  return true;
}

void RtcpFeedback::Detach() {
  GObjectPtr<GObject> session;
  gulong handler;
  {
    MutexLock lock(&mutex_);
    session = std::move(session_);
    handler = handler_;
    handler_ = 0;
  }
  if (session)
    g_signal_handler_disconnect(session.get(), handler);
}

int64_t RtcpFeedback::RembBps(int64_t max_age_us) const {
  MutexLock lock(&mutex_);
  return remb_us_ > 0 && TimeMicros() - remb_us_ <= max_age_us ? remb_bps_ : 0;
}

void RtcpFeedback::MarkReceived() {
  last_rtcp_us_.store(TimeMicros());
}

std::optional<ReceiverReport> RtcpFeedback::Get(uint32_t ssrc) const {
  MutexLock lock(&mutex_);
  auto it = reports_.find(ssrc);
  if (it == reports_.end())
    return std::nullopt;
  return it->second;
}

size_t RtcpFeedback::tracked() const {
  MutexLock lock(&mutex_);
  return reports_.size();
}

void RtcpFeedback::OnRtcp(GstBuffer* buffer, int64_t now_us) {
  if (!buffer || !gst_rtcp_buffer_validate_reduced(buffer))
    return;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
    return;
  GstRTCPPacket packet;
  MutexLock lock(&mutex_);
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
    if (type == GST_RTCP_TYPE_PSFB &&
        gst_rtcp_packet_fb_get_type(&packet) == GST_RTCP_PSFB_TYPE_AFB) {
      const guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
      const guint words = gst_rtcp_packet_fb_get_fci_length(&packet);
      if (fci && words >= 2 && memcmp(fci, "REMB", 4) == 0) {
        const int exponent = fci[5] >> 2;
        const uint32_t mantissa = ((fci[5] & 0x3u) << 16) | (fci[6] << 8) | fci[7];
        remb_bps_ = exponent > 30 ? INT64_MAX / 2 : static_cast<int64_t>(mantissa) << exponent;
        remb_us_ = TimeMicros();
      }
      continue;
    }
    if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR)
      continue;
    const guint count = gst_rtcp_packet_get_rb_count(&packet);
    for (guint i = 0; i < count; ++i) {
      guint32 ssrc, exthighestseq, jitter, lsr, dlsr;
      guint8 fractionlost;
      gint32 packetslost;
      gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fractionlost, &packetslost, &exthighestseq,
                             &jitter, &lsr, &dlsr);
      if (std::find(local_ssrcs_.begin(), local_ssrcs_.end(), ssrc) == local_ssrcs_.end())
        continue;
      ReceiverReport& r = reports_[ssrc];
      r.fraction_lost = fractionlost / 256.0;
      r.packets_lost = packetslost;
      r.jitter = jitter;
      r.highest_seq = exthighestseq;
      r.received_us = now_us;
      ++r.count;
      if (lsr != 0) {
        const uint32_t delay = NtpMiddle32(now_us) - lsr - dlsr;  // 1/65536 s
        if (delay < 65536u * 10)  // a round trip over 10 s is a clock mismatch
          r.rtt_ms = delay * 1000.0 / 65536.0;
      }
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
}

}  // namespace rtc

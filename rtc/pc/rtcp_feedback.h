#pragma once

// The viewer's receiver reports, read from the RTCP the engine receives.
// The engine's own statistics keep only the last report block of each
// remote source, so with audio and video bundled one stream's reports are
// lost; here every block about one of our streams is kept by the ssrc it
// reports on. Blocks about any other ssrc are not ours to keep: a viewer
// may name as many as it likes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/gst_ptr.h"

namespace rtc {

struct ReceiverReport {
  double fraction_lost = 0;  // 0..1, of the last interval
  int64_t packets_lost = 0;  // cumulative
  uint32_t jitter = 0;       // in timestamp units
  uint32_t highest_seq = 0;
  double rtt_ms = -1;  // -1 when the viewer has no sender report of ours yet
  int64_t received_us = 0;
  uint64_t count = 0;  // reports received for this ssrc
};

// The middle 32 bits of the NTP time of `unix_us` (µs since 1970), the form
// sender and receiver reports use for round trips.
uint32_t NtpMiddle32(int64_t unix_us);

class RtcpFeedback : public std::enable_shared_from_this<RtcpFeedback> {
 public:
  // `local_ssrcs`: the streams we send.
  explicit RtcpFeedback(std::vector<uint32_t> local_ssrcs);
  ~RtcpFeedback();
  // Listens on the engine's RTP session 0 (everything is bundled there);
  // true once attached. Idempotent.
  bool Attach(GstElement* webrtcbin);
  void Detach();
  std::optional<ReceiverReport> Get(uint32_t ssrc) const;
  // How many streams have reports kept.
  size_t tracked() const;
  // The viewer's latest REMB estimate (bps) when it is at most `max_age_us`
  // old (monotonic), else 0.
  int64_t RembBps(int64_t max_age_us) const;
  // When the last RTCP packet arrived (monotonic µs, 0 before the first).
  int64_t last_rtcp_us() const { return last_rtcp_us_.load(); }
  // Parses one RTCP compound (also used by tests): report blocks of receiver
  // and sender reports, and REMB (application feedback "REMB").
  void OnRtcp(GstBuffer* buffer, int64_t now_us);
  void MarkReceived();

 private:
  const std::vector<uint32_t> local_ssrcs_;
  mutable Mutex mutex_;
  std::map<uint32_t, ReceiverReport> reports_ RTC_GUARDED_BY(mutex_);
  std::atomic<int64_t> last_rtcp_us_{0};
  int64_t remb_bps_ RTC_GUARDED_BY(mutex_) = 0;
  int64_t remb_us_ RTC_GUARDED_BY(mutex_) = 0;
  GObjectPtr<GObject> session_ RTC_GUARDED_BY(mutex_);
  gulong handler_ RTC_GUARDED_BY(mutex_) = 0;
};

}  // namespace rtc

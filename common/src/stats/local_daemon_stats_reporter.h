#pragma once

// Sends every statistics report, as JSON text, to a statistics daemon on
// loopback (a debug aid, on with `local_debug_stats`). One record per report:
//
//   offset 0   u32  record length, this word included (text length + 17)
//          4   u32  0
//          8   u32  current time, seconds since 1970-01-01 UTC (low 32 bits)
//         12   u32  text length + 1
//         16        the JSON text, then one NUL byte
//
// all little-endian. The daemon sends nothing the agent reads. A connect that
// fails or a link the daemon closes is retried after the reconnect delay; a
// record that is not accepted whole makes the reporter close the link, which
// then stays closed. Everything runs on the thread that made the reporter
// (the UI thread), on that thread's loop.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/src/stats/stats_reporter.h"
#include "rtc/base/message_handler.h"

namespace rtc {
class Thread;
}

namespace vesk {

inline constexpr uint16_t kStatsDaemonPort = 59595;
inline constexpr int kStatsDaemonReconnectMs = 10000;

// The record for `text`; empty when its length does not fit the record's
// 32-bit length words.
std::vector<uint8_t> BuildDaemonRecord(std::string_view text, uint32_t unix_time);
bool DaemonRecordFits(size_t text_length);

class LocalDaemonStatsReporter : public IStatsReporter, public rtc::MessageHandler {
 public:
  enum class LinkState {
    kNotConnected,  // before the first connect, or waiting to reconnect
    kConnecting,
    kConnected,
    kClosed,  // closed by us after a short send: stays closed
  };

  // Connects at once to 127.0.0.1:`port` on the calling thread's loop.
  explicit LocalDaemonStatsReporter(uint16_t port = kStatsDaemonPort,
                                    int reconnect_delay_ms = kStatsDaemonReconnectMs);
  ~LocalDaemonStatsReporter() override;

  void Report(const std::shared_ptr<const rtc::RTCStatsReport>& report) override;
  // Replaces any previous socket with a new one and starts connecting.
  void Connect();

  LinkState state() const { return state_; }
  int connect_attempts() const { return connect_attempts_; }
  uint64_t records_sent() const { return records_sent_; }

 private:
  struct Link;
  static constexpr uint32_t kReconnectMessage = 0;

  void OnMessage(rtc::Message* msg) override;
  void OnConnected(const std::shared_ptr<Link>& link, bool ok);
  void ReadNext(const std::shared_ptr<Link>& link);
  // The socket was closed by the daemon or by an error.
  void OnClosed(const std::shared_ptr<Link>& link);
  void ScheduleReconnect();
  void DropLink();

  rtc::Thread* const thread_;
  const uint16_t port_;
  const int reconnect_delay_ms_;
  std::shared_ptr<Link> link_;
  LinkState state_ = LinkState::kNotConnected;
  int connect_attempts_ = 0;
  uint64_t records_sent_ = 0;
};

}  // namespace vesk

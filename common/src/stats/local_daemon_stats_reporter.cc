#include "common/src/stats/local_daemon_stats_reporter.h"

#include <ctime>
#include <limits>

#include <asio/ip/tcp.hpp>

#include "common/src/logger.h"
#include "rtc/base/thread.h"

namespace vesk {

namespace {

constexpr size_t kRecordHeaderSize = 16;

void PutLe32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace

bool DaemonRecordFits(size_t text_length) {
  return text_length <= std::numeric_limits<uint32_t>::max() - (kRecordHeaderSize + 1);
}

std::vector<uint8_t> BuildDaemonRecord(std::string_view text, uint32_t unix_time) {
  if (!DaemonRecordFits(text.size()))
    return {};
  const uint32_t text_length = static_cast<uint32_t>(text.size());
  std::vector<uint8_t> record(kRecordHeaderSize + text.size() + 1, 0);
  PutLe32(&record[0], text_length + static_cast<uint32_t>(kRecordHeaderSize) + 1);
  PutLe32(&record[4], 0);
  PutLe32(&record[8], unix_time);
  PutLe32(&record[12], text_length + 1);
  std::copy(text.begin(), text.end(), record.begin() + kRecordHeaderSize);
  return record;  // the last byte stays NUL
}

// One socket. Its handlers hold it, so that it outlives a reporter that is
// destroyed (or that replaced it) while an operation is still pending; they
// do nothing once `owner` is cleared.
struct LocalDaemonStatsReporter::Link {
  explicit Link(asio::io_context& io) : socket(io) {}
  asio::ip::tcp::socket socket;
  LocalDaemonStatsReporter* owner = nullptr;
  std::array<uint8_t, 512> read_buffer{};
};

LocalDaemonStatsReporter::LocalDaemonStatsReporter(uint16_t port, int reconnect_delay_ms)
    : thread_(rtc::Thread::Current()), port_(port), reconnect_delay_ms_(reconnect_delay_ms) {
  Connect();
}

LocalDaemonStatsReporter::~LocalDaemonStatsReporter() {
  DropLink();
  if (thread_)
    thread_->Clear(this);
}

void LocalDaemonStatsReporter::DropLink() {
  if (!link_)
    return;
  link_->owner = nullptr;
  asio::error_code ignored;
  link_->socket.close(ignored);
  link_.reset();
}

void LocalDaemonStatsReporter::Connect() {
  if (!thread_) {
    LOG_MAIN << "Error: LocalDaemonStatsReporter::Connect - no event loop on this thread";
    return;
  }
  DropLink();
  link_ = std::make_shared<Link>(thread_->io_context());
  link_->owner = this;
  state_ = LinkState::kConnecting;
  ++connect_attempts_;
  const asio::ip::tcp::endpoint daemon(asio::ip::address_v4::loopback(), port_);
  std::shared_ptr<Link> link = link_;
  link_->socket.async_connect(daemon, [link](const asio::error_code& error) {
    if (link->owner)
      link->owner->OnConnected(link, !error);
  });
}

void LocalDaemonStatsReporter::OnConnected(const std::shared_ptr<Link>& link, bool ok) {
  if (link != link_)
    return;
  if (!ok) {
    OnClosed(link);
    return;
  }
  asio::error_code ignored;
  // Records are sent in one call and never wait for room.
  link->socket.non_blocking(true, ignored);
  state_ = LinkState::kConnected;
  ReadNext(link);
}

void LocalDaemonStatsReporter::ReadNext(const std::shared_ptr<Link>& link) {
  // The daemon sends nothing we use; reading only notices when it closes.
  link->socket.async_read_some(asio::buffer(link->read_buffer),
                               [link](const asio::error_code& error, size_t) {
                                 if (!link->owner)
                                   return;
                                 if (error)
                                   link->owner->OnClosed(link);
                                 else
                                   link->owner->ReadNext(link);
                               });
}

void LocalDaemonStatsReporter::OnClosed(const std::shared_ptr<Link>& link) {
  if (link != link_)
    return;
  DropLink();
  state_ = LinkState::kNotConnected;
  ScheduleReconnect();
}

void LocalDaemonStatsReporter::ScheduleReconnect() {
  thread_->PostDelayed(RTC_FROM_HERE, reconnect_delay_ms_, this, kReconnectMessage);
}

void LocalDaemonStatsReporter::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kReconnectMessage)
    return;
  if (link_ && (state_ == LinkState::kConnecting || state_ == LinkState::kConnected))
    return;
  Connect();
}

void LocalDaemonStatsReporter::Report(const std::shared_ptr<const rtc::RTCStatsReport>& report) {
  // Only on an established link: a send while still connecting would fail
  // and close the link for good.
  if (!report || !link_ || state_ != LinkState::kConnected)
    return;
  const std::string text = report->ToJson();
  const std::vector<uint8_t> record =
      BuildDaemonRecord(text, static_cast<uint32_t>(std::time(nullptr)));
  if (record.empty()) {
    LOG_MAIN << "Error: LocalDaemonStatsReporter::Report - report of " << text.size()
             << " bytes is too large for a record";
    return;
  }
  asio::error_code error;
  const size_t sent = link_->socket.send(asio::buffer(record), 0, error);
  if (sent < record.size()) {
    // Closed by us: no close event, no reconnect.
    DropLink();
    state_ = LinkState::kClosed;
    return;
  }
  ++records_sent_;
}

}  // namespace vesk

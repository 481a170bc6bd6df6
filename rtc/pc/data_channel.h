#pragma once

// A data channel over the engine's: every engine event is posted to the
// signaling thread, and messages that arrive before an observer registers are
// kept (up to a bound) and handed over when one does. A channel belongs to
// the signaling thread once Connect() has run on the thread that made it.

#include "rtc/pc/gst_ptr.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/data_channel_interface.h"
#include "rtc/pc/signaling_guard.h"

namespace rtc {

class DataChannelImpl;

// What each engine signal of a channel carries: the channel stays valid for
// its events while `alive` holds.
struct ChannelLink {
  GuardRef guard;
  std::shared_ptr<std::atomic<bool>> alive;
  DataChannelImpl* channel;
};

class DataChannelImpl : public DataChannel {
 public:
  static constexpr size_t kMaxQueuedMessages = 1024;
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  DataChannelImpl(GuardRef guard, GstObjectPtr<GstWebRTCDataChannel> channel);
  ~DataChannelImpl() override;

  // Connects the engine's signals; every event is posted to the signaling
  // thread. Called once, by whoever made the channel, before anyone else
  // sees it (an engine thread for the viewer's channels).
  void Connect() RTC_NO_THREAD_SAFETY_ANALYSIS;

  // No callback after this; the engine's channel stays referenced until destruction.
  void Detach();
  void MarkClosed();

  void RegisterObserver(DataChannelObserver* observer) override;
  void UnregisterObserver() override {
    RTC_DCHECK_RUN_ON(&sequence_);
    observer_ = nullptr;
  }
  std::string label() const override { return label_; }
  int id() const override { return id_; }
  DataState state() const override {
    RTC_DCHECK_RUN_ON(&sequence_);
    return state_;
  }
  uint64_t buffered_amount() const override;
  bool Send(const DataBuffer& buffer) override;
  void Close() override;

 private:
  DataState ReadState() const;
  void UpdateState();
  void Deliver(DataBuffer buffer);
  // Posts `fn` to the signaling thread; it runs only while the channel is
  // attached. `from` is where the event came in.
  static void PostEvent(const Location& from,
                        const ChannelLink& link,
                        std::function<void(DataChannelImpl*)> fn);
  static void OnStateSignal(GstWebRTCDataChannel*, gpointer data);
  static void OnErrorSignal(GstWebRTCDataChannel*, GError* error, gpointer data);
  static void OnNotifySignal(GObject*, GParamSpec*, gpointer data);
  static void OnStringSignal(GstWebRTCDataChannel*, const gchar* str, gpointer data);
  static void OnDataSignal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);

  const GuardRef guard_;
  const GstObjectPtr<GstWebRTCDataChannel> channel_;
  const std::shared_ptr<std::atomic<bool>> alive_;
  std::string label_;  // fixed at construction, as is the id
  int id_ = -1;

  // The signaling thread.
  SequenceChecker sequence_;
  std::vector<gulong> handlers_ RTC_GUARDED_BY(sequence_);
  DataChannelObserver* observer_ RTC_GUARDED_BY(sequence_) = nullptr;
  DataState state_ RTC_GUARDED_BY(sequence_) = kConnecting;
  std::deque<DataBuffer> queued_ RTC_GUARDED_BY(sequence_);
  size_t queued_bytes_ RTC_GUARDED_BY(sequence_) = 0;
};

}  // namespace rtc

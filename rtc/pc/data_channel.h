#pragma once

// A data channel over the engine's: every engine event is posted to the
// signaling thread, and messages that arrive before an observer registers are
// kept (up to a bound) and handed over when one does.

#define GST_USE_UNSTABLE_API 1
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

  DataChannelImpl(GuardRef guard, GstWebRTCDataChannel* channel);
  ~DataChannelImpl() override;

  // Connects the engine's signals; every event is posted to the signaling thread.
  void Connect();

  // No callback after this; the engine's channel stays referenced until destruction.
  void Detach();
  void MarkClosed();

  void RegisterObserver(DataChannelObserver* observer) override;
  void UnregisterObserver() override { observer_ = nullptr; }
  std::string label() const override { return label_; }
  int id() const override { return id_; }
  DataState state() const override { return state_; }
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

  GuardRef guard_;
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::vector<gulong> handlers_;
  DataChannelObserver* observer_ = nullptr;
  std::string label_;
  int id_ = -1;
  DataState state_ = kConnecting;
  std::deque<DataBuffer> queued_;
  size_t queued_bytes_ = 0;
};

}  // namespace rtc

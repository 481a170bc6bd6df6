#include "rtc/pc/data_channel.h"

#include "rtc/pc/engine_util.h"
#include "rtc/pc/pc_log.h"

namespace rtc {
namespace {

DataChannel::DataState FromGstChannelState(int s) {
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannel::kOpen;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannel::kClosing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannel::kClosed;
    default:
      return DataChannel::kConnecting;
  }
}

}  // namespace

const char* DataChannel::DataStateString(DataState state) {
  switch (state) {
    case kConnecting:
      return "connecting";
    case kOpen:
      return "open";
    case kClosing:
      return "closing";
    case kClosed:
      return "closed";
  }
  return "";
}

DataChannelImpl::DataChannelImpl(GuardRef guard, GstObjectPtr<GstWebRTCDataChannel> channel)
    : guard_(std::move(guard)),
      channel_(std::move(channel)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  GCharPtr label;
  gint id = -1;
  g_object_get(channel_.get(), "label", label.Receive(), "id", &id, nullptr);
  label_ = label ? label.get() : "";
  id_ = id;
  state_ = ReadState();
}

DataChannelImpl::~DataChannelImpl() {
  Detach();
}

void DataChannelImpl::Connect() {
  ChannelLink link{guard_, alive_, this};
  GstWebRTCDataChannel* channel = channel_.get();
  handlers_.push_back(ConnectBoxed(channel, "on-open", G_CALLBACK(OnStateSignal), link));
  handlers_.push_back(ConnectBoxed(channel, "on-close", G_CALLBACK(OnStateSignal), link));
  handlers_.push_back(ConnectBoxed(channel, "on-error", G_CALLBACK(OnErrorSignal), link));
  handlers_.push_back(
      ConnectBoxed(channel, "notify::ready-state", G_CALLBACK(OnNotifySignal), link));
  handlers_.push_back(ConnectBoxed(channel, "on-message-string", G_CALLBACK(OnStringSignal), link));
  handlers_.push_back(ConnectBoxed(channel, "on-message-data", G_CALLBACK(OnDataSignal), link));
  // The state may have moved before the handlers were there.
  PostEvent(RTC_FROM_HERE, link, [](DataChannelImpl* c) { c->UpdateState(); });
}

void DataChannelImpl::Detach() {
  RTC_DCHECK_RUN_ON(&sequence_);
  alive_->store(false);
  for (gulong h : handlers_)
    g_signal_handler_disconnect(channel_.get(), h);
  handlers_.clear();
  observer_ = nullptr;
}

void DataChannelImpl::MarkClosed() {
  RTC_DCHECK_RUN_ON(&sequence_);
  Detach();
  state_ = kClosed;
}

void DataChannelImpl::RegisterObserver(DataChannelObserver* observer) {
  RTC_DCHECK_RUN_ON(&sequence_);
  observer_ = observer;
  // Messages that arrived before anyone listened.
  while (observer_ && !queued_.empty() && alive_->load()) {
    DataBuffer buffer = std::move(queued_.front());
    queued_.pop_front();
    queued_bytes_ -= buffer.size();
    observer_->OnMessage(buffer);
  }
}

uint64_t DataChannelImpl::buffered_amount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

bool DataChannelImpl::Send(const DataBuffer& buffer) {
  if (!alive_->load() || ReadState() != kOpen)
    return false;
  GErrorPtr error;
  if (buffer.binary) {
    GBytesPtr bytes(g_bytes_new(buffer.data.data(), buffer.data.size()));
    return gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), error.Receive());
  }
  if (buffer.data.find('\0') != std::string::npos)
    return false;  // a text message cannot carry NUL
  return gst_webrtc_data_channel_send_string_full(channel_.get(), buffer.data.c_str(),
                                                  error.Receive());
}

void DataChannelImpl::Close() {
  if (alive_->load())
    gst_webrtc_data_channel_close(channel_.get());
}

DataChannel::DataState DataChannelImpl::ReadState() const {
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_.get(), "ready-state", &s, nullptr);
  return FromGstChannelState(s);
}

void DataChannelImpl::UpdateState() {
  RTC_DCHECK_RUN_ON(&sequence_);
  DataState s = ReadState();
  if (s == state_)
    return;
  state_ = s;
  if (observer_)
    observer_->OnStateChange();
}

void DataChannelImpl::Deliver(DataBuffer buffer) {
  RTC_DCHECK_RUN_ON(&sequence_);
  if (observer_) {
    observer_->OnMessage(buffer);
    return;
  }
  if (queued_.size() >= kMaxQueuedMessages || queued_bytes_ + buffer.size() > kMaxQueuedBytes) {
    PcLog("Warning: data channel \"" + label_ + "\": message dropped, nobody is listening");
    return;
  }
  queued_bytes_ += buffer.size();
  queued_.push_back(std::move(buffer));
}

void DataChannelImpl::PostEvent(const Location& from,
                                const ChannelLink& link,
                                std::function<void(DataChannelImpl*)> fn) {
  auto alive = link.alive;
  DataChannelImpl* channel = link.channel;
  PostGuarded(from, link.guard, [alive, channel, fn = std::move(fn)] {
    if (alive->load())
      fn(channel);
  });
}

void DataChannelImpl::OnStateSignal(GstWebRTCDataChannel*, gpointer data) {
  PostEvent(RTC_FROM_HERE, *static_cast<ChannelLink*>(data),
            [](DataChannelImpl* c) { c->UpdateState(); });
}

void DataChannelImpl::OnErrorSignal(GstWebRTCDataChannel*, GError* error, gpointer data) {
  std::string text = error && error->message ? error->message : "";
  PostEvent(RTC_FROM_HERE, *static_cast<ChannelLink*>(data), [text](DataChannelImpl* c) {
    PcLog("Warning: data channel \"" + c->label_ + "\" error: " + text);
    c->UpdateState();
  });
}

void DataChannelImpl::OnNotifySignal(GObject*, GParamSpec*, gpointer data) {
  PostEvent(RTC_FROM_HERE, *static_cast<ChannelLink*>(data),
            [](DataChannelImpl* c) { c->UpdateState(); });
}

void DataChannelImpl::OnStringSignal(GstWebRTCDataChannel*, const gchar* str, gpointer data) {
  std::string text = str ? str : "";
  PostEvent(RTC_FROM_HERE, *static_cast<ChannelLink*>(data),
            [text = std::move(text)](DataChannelImpl* c) { c->Deliver(DataBuffer(text)); });
}

void DataChannelImpl::OnDataSignal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  std::string copy;
  if (bytes) {
    gsize size = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    copy.assign(p ? p : "", p ? size : 0);
  }
  PostEvent(RTC_FROM_HERE, *static_cast<ChannelLink*>(data),
            [copy = std::move(copy)](DataChannelImpl* c) { c->Deliver(DataBuffer(copy, true)); });
}

}  // namespace rtc

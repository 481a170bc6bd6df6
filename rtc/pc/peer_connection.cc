#include "rtc/pc/peer_connection.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "rtc/base/location.h"
#include "rtc/base/thread.h"
#include "rtc/pc/engine_util.h"
#include "rtc/pc/pc_log.h"
#include "rtc/pc/rtcp_feedback.h"
#include "rtc/pc/video_sender.h"

namespace rtc {

class PeerConnectionImpl;

namespace {

std::mutex g_error_mutex;
std::string g_last_error;

// What every engine callback needs: where to post, and whether the peer
// connection is still open. Shared with the engine through signal and
// promise user data; read on the signaling thread before anything is called.
struct Guard {
  explicit Guard(Thread* t) : thread(t) {}
  Thread* thread;
  std::atomic<bool> closed{false};
  PeerConnectionImpl* pc = nullptr;  // valid on the signaling thread while !closed
  // Held during each callback, so that an observer may drop its last
  // reference to the peer connection inside one.
  std::weak_ptr<PeerConnectionImpl> self;
};
using GuardRef = std::shared_ptr<Guard>;

void PostGuarded(const GuardRef& guard, std::function<void()> fn) {
  if (guard->closed.load())
    return;
  guard->thread->PostTask(RTC_FROM_HERE, [guard, fn = std::move(fn)] {
    if (guard->closed.load())
      return;
    std::shared_ptr<PeerConnectionImpl> keep = guard->self.lock();
    fn();
  });
}

template <class T>
void DeleteBoxed(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

template <class T>
void DeleteBoxedNotify(gpointer data) {
  delete static_cast<T*>(data);
}

// Connects `callback` with a heap copy of `data` owned by the signal.
template <class T>
gulong ConnectBoxed(gpointer instance, const char* signal, GCallback callback, T data) {
  return g_signal_connect_data(instance, signal, callback, new T(std::move(data)), &DeleteBoxed<T>,
                               GConnectFlags(0));
}

std::string GErrorText(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error"))
    return "";
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error && error->message ? error->message : "engine error";
  if (error)
    g_error_free(error);
  return text;
}

GstWebRTCSDPType ToGstSdpType(SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::kPrAnswer:
      return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::kAnswer:
      return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::kRollback:
      return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

SignalingState FromGstSignaling(int s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return SignalingState::kStable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return SignalingState::kClosed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return SignalingState::kHaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return SignalingState::kHaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return SignalingState::kHaveLocalPrAnswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return SignalingState::kHaveRemotePrAnswer;
    default:
      return SignalingState::kStable;
  }
}

IceConnectionState FromGstIce(int s) {
  static const IceConnectionState kMap[] = {
      IceConnectionState::kIceConnectionNew,       IceConnectionState::kIceConnectionChecking,
      IceConnectionState::kIceConnectionConnected, IceConnectionState::kIceConnectionCompleted,
      IceConnectionState::kIceConnectionFailed,    IceConnectionState::kIceConnectionDisconnected,
      IceConnectionState::kIceConnectionClosed};
  return s >= 0 && s <= 6 ? kMap[s] : IceConnectionState::kIceConnectionNew;
}

const char* StatsTypeName(int type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC:
      return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP:
      return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC:
      return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION:
      return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL:
      return "data-channel";
    case GST_WEBRTC_STATS_STREAM:
      return "stream";
    case GST_WEBRTC_STATS_TRANSPORT:
      return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE:
      return "certificate";
    default:
      return "unknown";
  }
}

std::optional<Json::Value> GValueToJson(const GValue* v) {
  switch (G_VALUE_TYPE(v)) {
    case G_TYPE_INT:
      return Json::Value(g_value_get_int(v));
    case G_TYPE_UINT:
      return Json::Value(g_value_get_uint(v));
    case G_TYPE_INT64:
      return Json::Value(static_cast<Json::Int64>(g_value_get_int64(v)));
    case G_TYPE_UINT64:
      return Json::Value(static_cast<Json::UInt64>(g_value_get_uint64(v)));
    case G_TYPE_DOUBLE:
      return Json::Value(g_value_get_double(v));
    case G_TYPE_FLOAT:
      return Json::Value(static_cast<double>(g_value_get_float(v)));
    case G_TYPE_BOOLEAN:
      return Json::Value(static_cast<bool>(g_value_get_boolean(v)));
    case G_TYPE_STRING: {
      const char* s = g_value_get_string(v);
      return Json::Value(s ? s : "");
    }
    default:
      if (G_VALUE_HOLDS_ENUM(v)) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(G_VALUE_TYPE(v)));
        GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
        Json::Value out(ev ? ev->value_nick : "");
        g_type_class_unref(klass);
        return out;
      }
      return std::nullopt;
  }
}

std::string Capitalized(std::string kind) {
  if (!kind.empty())
    kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  return kind;
}

// Builds the report from the engine's statistics: libwebrtc-style ids (and
// references), camelCase names, microsecond timestamps, candidate types taken
// from their ids (the engine labels local and remote the other way round).
std::shared_ptr<RTCStatsReport> ConvertStats(const GstStructure* reply,
                                             const std::map<uint32_t, std::string>& kinds) {
  const int64_t now_us = static_cast<int64_t>(g_get_real_time());
  auto report = std::make_shared<RTCStatsReport>(now_us);
  if (!reply)
    return report;
  struct Raw {
    std::string old_id;
    std::string type;
    double timestamp_ms = 0;
    Json::Value members{Json::objectValue};
  };
  std::vector<Raw> raws;
  const int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!GST_VALUE_HOLDS_STRUCTURE(v))
      continue;
    const GstStructure* s = gst_value_get_structure(v);
    Raw raw;
    GstWebRTCStatsType type;
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
      continue;
    raw.type = StatsTypeName(type);
    const char* id = gst_structure_get_string(s, "id");
    raw.old_id = id ? id : gst_structure_nth_field_name(reply, i);
    gst_structure_get_double(s, "timestamp", &raw.timestamp_ms);
    const int m = gst_structure_n_fields(s);
    for (int j = 0; j < m; ++j) {
      const char* name = gst_structure_nth_field_name(s, j);
      std::string key = name;
      if (key == "type" || key == "id" || key == "timestamp" || key.rfind("gst-", 0) == 0)
        continue;
      if (auto value = GValueToJson(gst_structure_get_value(s, name)))
        raw.members[HyphenToCamel(key)] = *value;
    }
    // The engine's kind is unreliable; our own streams are known by ssrc.
    if (raw.members.isMember("ssrc") && raw.members["ssrc"].isIntegral()) {
      auto it = kinds.find(raw.members["ssrc"].asUInt());
      if (it != kinds.end() && raw.type != "codec") {
        raw.members["kind"] = it->second;
        raw.members["mediaType"] = it->second;
      }
    }
    if (raw.type == "local-candidate" || raw.type == "remote-candidate") {
      if (raw.old_id.find("candidate-local") != std::string::npos)
        raw.type = "local-candidate";
      else if (raw.old_id.find("candidate-remote") != std::string::npos)
        raw.type = "remote-candidate";
    }
    raws.push_back(std::move(raw));
  }
  std::map<std::string, std::string> ids;
  for (const Raw& raw : raws) {
    std::string kind = raw.members.get("kind", "").asString();
    std::string ssrc = raw.members.isMember("ssrc") ? raw.members["ssrc"].asString() : "";
    std::string id;
    if (raw.type == "outbound-rtp" && !ssrc.empty())
      id = "RTCOutboundRTP" + Capitalized(kind) + "Stream_" + ssrc;
    else if (raw.type == "inbound-rtp" && !ssrc.empty())
      id = "RTCInboundRTP" + Capitalized(kind) + "Stream_" + ssrc;
    else if (raw.type == "remote-inbound-rtp" && !ssrc.empty())
      id = "RTCRemoteInboundRtp" + Capitalized(kind) + "Stream_" + ssrc;
    else if (raw.type == "remote-outbound-rtp" && !ssrc.empty())
      id = "RTCRemoteOutboundRTP" + Capitalized(kind) + "Stream_" + ssrc;
    else if (raw.type == "codec")
      id = "RTCCodec_" + raw.old_id;
    else if (raw.type == "transport")
      id = "RTCTransport_" + raw.old_id;
    else if (raw.type == "candidate-pair")
      id = "RTCIceCandidatePair_" + raw.members.get("localCandidateId", "").asString() + "_" +
           raw.members.get("remoteCandidateId", "").asString();
    else if (raw.type == "local-candidate" || raw.type == "remote-candidate")
      id = "RTCIceCandidate_" + raw.old_id;
    else if (raw.type == "peer-connection")
      id = "RTCPeerConnection";
    else
      id = "RTC_" + raw.type + "_" + raw.old_id;
    ids[raw.old_id] = id;
  }
  for (Raw& raw : raws) {
    for (const auto& name : raw.members.getMemberNames()) {
      if (name.size() > 2 && name.compare(name.size() - 2, 2, "Id") == 0 &&
          raw.members[name].isString()) {
        auto it = ids.find(raw.members[name].asString());
        if (it != ids.end())
          raw.members[name] = it->second;
      }
    }
    if (raw.type == "candidate-pair") {
      // The engine reports only the selected pair.
      raw.members["state"] = "succeeded";
      raw.members["nominated"] = true;
    }
    RTCStats stats(ids[raw.old_id], raw.type,
                   raw.timestamp_ms > 0 ? static_cast<int64_t>(raw.timestamp_ms * 1000) : now_us);
    stats.members() = raw.members;
    report->Add(std::move(stats));
  }
  return report;
}

}  // namespace

bool ConfigureIceAgent(GstElement* webrtcbin, const std::vector<std::string>& addresses) {
  GObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (!ice)
    return false;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  if (!agent)
    return false;
  // Keepalives as connectivity checks: a viewer that vanished ends in kFailed.
  g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
  bool ok = true;
  for (const std::string& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    ok = ok && nice_address_set_from_string(&address, text.c_str()) &&
         nice_agent_add_local_address(agent, &address);
  }
  g_object_unref(agent);
  return ok;
}

namespace {

bool FactoryHas(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f)
    return false;
  gst_object_unref(f);
  return true;
}

}  // namespace

class DataChannelImpl;

namespace {

// ---- data channel ---------------------------------------------------------

struct ChannelLink {
  GuardRef guard;
  std::shared_ptr<std::atomic<bool>> alive;
  DataChannelImpl* channel;
};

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

class DataChannelImpl : public DataChannel {
 public:
  static constexpr size_t kMaxQueuedMessages = 1024;
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

  DataChannelImpl(GuardRef guard, GstWebRTCDataChannel* channel)
      : guard_(std::move(guard)),
        channel_(channel),
        alive_(std::make_shared<std::atomic<bool>>(true)) {
    gchar* label = nullptr;
    gint id = -1;
    g_object_get(channel_, "label", &label, "id", &id, nullptr);
    label_ = label ? label : "";
    g_free(label);
    id_ = id;
    state_ = ReadState();
  }

  ~DataChannelImpl() override {
    Detach();
    gst_object_unref(channel_);
  }

  // Connects the engine's signals; every event is posted to the signaling thread.
  void Connect() {
    ChannelLink link{guard_, alive_, this};
    handlers_.push_back(ConnectBoxed(channel_, "on-open", G_CALLBACK(OnStateSignal), link));
    handlers_.push_back(ConnectBoxed(channel_, "on-close", G_CALLBACK(OnStateSignal), link));
    handlers_.push_back(ConnectBoxed(channel_, "on-error", G_CALLBACK(OnErrorSignal), link));
    handlers_.push_back(
        ConnectBoxed(channel_, "notify::ready-state", G_CALLBACK(OnNotifySignal), link));
    handlers_.push_back(
        ConnectBoxed(channel_, "on-message-string", G_CALLBACK(OnStringSignal), link));
    handlers_.push_back(ConnectBoxed(channel_, "on-message-data", G_CALLBACK(OnDataSignal), link));
    // The state may have moved before the handlers were there.
    PostEvent(link, [](DataChannelImpl* c) { c->UpdateState(); });
  }

  // No callback after this; the engine's channel stays referenced until destruction.
  void Detach() {
    alive_->store(false);
    for (gulong h : handlers_)
      g_signal_handler_disconnect(channel_, h);
    handlers_.clear();
    observer_ = nullptr;
  }

  void MarkClosed() {
    Detach();
    state_ = kClosed;
  }

  void RegisterObserver(DataChannelObserver* observer) override {
    observer_ = observer;
    // Messages that arrived before anyone listened.
    while (observer_ && !queued_.empty() && alive_->load()) {
      DataBuffer buffer = std::move(queued_.front());
      queued_.pop_front();
      queued_bytes_ -= buffer.size();
      observer_->OnMessage(buffer);
    }
  }
  void UnregisterObserver() override { observer_ = nullptr; }
  std::string label() const override { return label_; }
  int id() const override { return id_; }
  DataState state() const override { return state_; }
  uint64_t buffered_amount() const override {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }

  bool Send(const DataBuffer& buffer) override {
    if (!alive_->load() || ReadState() != kOpen)
      return false;
    GError* error = nullptr;
    gboolean ok;
    if (buffer.binary) {
      GBytes* bytes = g_bytes_new(buffer.data.data(), buffer.data.size());
      ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
      g_bytes_unref(bytes);
    } else {
      if (buffer.data.find('\0') != std::string::npos)
        return false;  // a text message cannot carry NUL
      ok = gst_webrtc_data_channel_send_string_full(channel_, buffer.data.c_str(), &error);
    }
    if (error)
      g_error_free(error);
    return ok;
  }

  void Close() override {
    if (alive_->load())
      gst_webrtc_data_channel_close(channel_);
  }

 private:
  DataState ReadState() const {
    GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel_, "ready-state", &s, nullptr);
    return FromGstChannelState(s);
  }

  void UpdateState() {
    DataState s = ReadState();
    if (s == state_)
      return;
    state_ = s;
    if (observer_)
      observer_->OnStateChange();
  }

  void Deliver(DataBuffer buffer) {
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

  static void PostEvent(const ChannelLink& link, std::function<void(DataChannelImpl*)> fn) {
    auto alive = link.alive;
    DataChannelImpl* channel = link.channel;
    PostGuarded(link.guard, [alive, channel, fn = std::move(fn)] {
      if (alive->load())
        fn(channel);
    });
  }
  static void OnStateSignal(GstWebRTCDataChannel*, gpointer data) {
    PostEvent(*static_cast<ChannelLink*>(data), [](DataChannelImpl* c) { c->UpdateState(); });
  }
  static void OnErrorSignal(GstWebRTCDataChannel*, GError* error, gpointer data) {
    std::string text = error && error->message ? error->message : "";
    PostEvent(*static_cast<ChannelLink*>(data), [text](DataChannelImpl* c) {
      PcLog("Warning: data channel \"" + c->label_ + "\" error: " + text);
      c->UpdateState();
    });
  }
  static void OnNotifySignal(GObject*, GParamSpec*, gpointer data) {
    PostEvent(*static_cast<ChannelLink*>(data), [](DataChannelImpl* c) { c->UpdateState(); });
  }
  static void OnStringSignal(GstWebRTCDataChannel*, const gchar* str, gpointer data) {
    std::string text = str ? str : "";
    PostEvent(*static_cast<ChannelLink*>(data),
              [text = std::move(text)](DataChannelImpl* c) { c->Deliver(DataBuffer(text)); });
  }
  static void OnDataSignal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    std::string copy;
    if (bytes) {
      gsize size = 0;
      const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      copy.assign(p ? p : "", p ? size : 0);
    }
    PostEvent(*static_cast<ChannelLink*>(data),
              [copy = std::move(copy)](DataChannelImpl* c) { c->Deliver(DataBuffer(copy, true)); });
  }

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

// ---- media sources ----------------------------------------------------------

void VideoTrackSource::OnFrame(const VideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (VideoSinkInterface* sink : sinks_)
    sink->OnFrame(frame);
}

void VideoTrackSource::OnFrame(std::shared_ptr<I420Buffer> buffer) {
  const int64_t now = TimeMicros();
  OnFrame(VideoFrame(std::move(buffer), static_cast<uint32_t>(now * 90 / 1000), now));
}

void VideoTrackSource::AddSink(VideoSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end())
    sinks_.push_back(sink);
}

void VideoTrackSource::RemoveSink(VideoSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void AudioSource::OnData(const int16_t* audio_data,
                         int sample_rate,
                         size_t number_of_channels,
                         size_t number_of_frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (AudioSinkInterface* sink : sinks_)
    sink->OnData(audio_data, sample_rate, number_of_channels, number_of_frames);
}

void AudioSource::AddSink(AudioSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end())
    sinks_.push_back(sink);
}

void AudioSource::RemoveSink(AudioSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

namespace {

// PCM from the source into appsrc → audioconvert → audioresample → opusenc →
// rtpopuspay → webrtcbin. Pushes never block: a full queue drops its oldest data.
class AudioSender : public AudioSinkInterface {
 public:
  AudioSender(GstElement* src, std::shared_ptr<AudioTrack> track)
      : src_(src), track_(std::move(track)) {
    track_->GetSource()->AddSink(this);
  }
  ~AudioSender() override { Stop(); }
  void Stop() {
    if (track_)
      track_->GetSource()->RemoveSink(this);
    std::lock_guard<std::mutex> lock(mutex_);
    src_ = nullptr;
  }
  void OnData(const int16_t* data, int rate, size_t channels, size_t frames) override {
    if (!data || rate < 8000 || rate > 192000 || channels < 1 || channels > 2 || frames == 0 ||
        frames > static_cast<size_t>(rate))
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!src_)
      return;
    if (rate != rate_ || static_cast<int>(channels) != channels_) {
      GstCaps* caps = gst_caps_new_simple(
          "audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
          "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, static_cast<int>(channels), nullptr);
      gst_app_src_set_caps(GST_APP_SRC(src_), caps);
      gst_caps_unref(caps);
      rate_ = rate;
      channels_ = static_cast<int>(channels);
    }
    const size_t bytes = frames * channels * sizeof(int16_t);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    if (track_->enabled())
      memcpy(map.data, data, bytes);
    else
      memset(map.data, 0, bytes);
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frames, GST_SECOND, rate);
    gst_app_src_push_buffer(GST_APP_SRC(src_), buffer);
  }

 private:
  std::mutex mutex_;
  GstElement* src_;
  std::shared_ptr<AudioTrack> track_;
  int rate_ = 0;
  int channels_ = 0;
};

struct OfferedCodec {
  SdpVideoFormat format;
  int payload_type;
};

GstCaps* VideoCapsFor(const std::vector<OfferedCodec>& codecs, uint32_t ssrc) {
  GstCaps* caps = gst_caps_new_empty();
  bool first = true;
  for (const OfferedCodec& c : codecs) {
    GstStructure* s = gst_structure_new(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
        PayloadStringToCodecType(c.format.name) == kVideoCodecH264 ? "H264" : "VP8", "clock-rate",
        G_TYPE_INT, 90000, "payload", G_TYPE_INT, c.payload_type, "rtcp-fb-nack", G_TYPE_BOOLEAN,
        TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE,
        nullptr);
    for (const auto& [key, value] : c.format.parameters)
      gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    if (first)
      gst_structure_set(s, "ssrc", G_TYPE_UINT, ssrc, nullptr);  // once: one a=ssrc block
    first = false;
    gst_caps_append_structure(caps, s);
  }
  return caps;
}

}  // namespace

// ---- transceivers -------------------------------------------------------------

class RtpSenderImpl : public RtpSender {
 public:
  RtpSenderImpl(MediaType type, std::shared_ptr<MediaStreamTrack> track)
      : type_(type), track_(std::move(track)) {}
  MediaType media_type() const override { return type_; }
  std::shared_ptr<MediaStreamTrack> track() const override { return track_; }
  RtpParameters GetParameters() const override { return parameters_; }
  RTCError SetParameters(const RtpParameters& parameters) override {
    parameters_ = parameters;
    if (video_sender_ && parameters.degradation_preference)
      video_sender_->SetDegradationPreference(*parameters.degradation_preference);
    return RTCError::OK();
  }
  void set_video_sender(VideoSender* sender) { video_sender_ = sender; }

 private:
  MediaType type_;
  std::shared_ptr<MediaStreamTrack> track_;
  RtpParameters parameters_;
  VideoSender* video_sender_ = nullptr;
};

class RtpTransceiverImpl : public RtpTransceiver {
 public:
  RtpTransceiverImpl(MediaType type,
                     GstWebRTCRTPTransceiver* trans,
                     GstElement* placeholder,
                     std::vector<OfferedCodec> codecs,
                     uint32_t ssrc,
                     std::shared_ptr<RtpSenderImpl> sender,
                     int mline)
      : type_(type),
        trans_(trans),
        placeholder_(placeholder),
        codecs_(std::move(codecs)),
        ssrc_(ssrc),
        sender_(std::move(sender)),
        mline_(mline) {}
  ~RtpTransceiverImpl() override {
    if (trans_)
      gst_object_unref(trans_);
  }
  MediaType media_type() const override { return type_; }
  std::optional<std::string> mid() const override { return mid_; }
  void set_mid(std::string mid) { mid_ = std::move(mid); }
  int mline() const { return mline_; }
  std::shared_ptr<RtpSender> sender() const override { return sender_; }
  RTCError SetCodecPreferences(const std::vector<RtpCodecCapability>& codecs) override {
    if (type_ != MediaType::MEDIA_TYPE_VIDEO) {
      for (const auto& c : codecs)
        if (c.kind != MediaType::MEDIA_TYPE_AUDIO)
          return RTCError(RTCErrorType::INVALID_MODIFICATION, "not an audio codec");
      preferences_ = codecs;
      return RTCError::OK();
    }
    std::vector<OfferedCodec> ordered;
    for (const auto& c : codecs) {
      if (c.name == "rtx" || c.name == "red" || c.name == "ulpfec")
        continue;
      auto it = std::find_if(codecs_.begin(), codecs_.end(), [&](const OfferedCodec& o) {
        return PayloadStringToCodecType(o.format.name) == PayloadStringToCodecType(c.name) &&
               o.format.parameters == c.parameters;
      });
      if (it == codecs_.end())
        return RTCError(RTCErrorType::INVALID_MODIFICATION, "codec not supported: " + c.name);
      if (std::none_of(ordered.begin(), ordered.end(),
                       [&](const OfferedCodec& o) { return o.payload_type == it->payload_type; }))
        ordered.push_back(*it);
    }
    if (ordered.empty())
      ordered = codecs_;  // an empty list restores the default
    order_ = ordered;
    preferences_ = codecs;
    ApplyToEngine();
    return RTCError::OK();
  }
  std::vector<RtpCodecCapability> codec_preferences() const override { return preferences_; }

  // The codecs in offer order.
  const std::vector<OfferedCodec>& offered() const { return order_.empty() ? codecs_ : order_; }
  void ApplyToEngine() {
    GstCaps* caps = VideoCapsFor(offered(), ssrc_);
    g_object_set(placeholder_, "caps", caps, nullptr);
    g_object_set(trans_, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
  }

 private:
  MediaType type_;
  GstWebRTCRTPTransceiver* trans_;
  GstElement* placeholder_;
  std::vector<OfferedCodec> codecs_;
  std::vector<OfferedCodec> order_;
  std::vector<RtpCodecCapability> preferences_;
  uint32_t ssrc_;
  std::shared_ptr<RtpSenderImpl> sender_;
  int mline_;
  std::optional<std::string> mid_;
};

class RtpReceiverImpl : public RtpReceiver {
 public:
  explicit RtpReceiverImpl(std::shared_ptr<MediaStreamTrack> track) : track_(std::move(track)) {}
  std::shared_ptr<MediaStreamTrack> track() const override { return track_; }

 private:
  std::shared_ptr<MediaStreamTrack> track_;
};

// ---- the peer connection -------------------------------------------------------

class PeerConnectionImpl : public PeerConnection {
 public:
  PeerConnectionImpl(Thread* thread,
                     std::shared_ptr<VideoEncoderFactory> encoders,
                     std::vector<SdpVideoFormat> video_formats,
                     PeerConnectionFactory::Options options,
                     RTCConfiguration config,
                     PeerConnectionObserver* observer)
      : guard_(std::make_shared<Guard>(thread)),
        encoders_(std::move(encoders)),
        video_formats_(std::move(video_formats)),
        options_(options),
        config_(std::move(config)),
        observer_(observer) {
    guard_->pc = this;
    std::random_device rd;
    std::mt19937 gen(rd());
    audio_ssrc_ = gen() | 1u;
    video_ssrc_ = (gen() | 1u) ^ 2u;
  }

  ~PeerConnectionImpl() override { Close(); }
  void set_self(const std::shared_ptr<PeerConnectionImpl>& self) { guard_->self = self; }

  bool Init(const EngineIceServers& ice, std::string* error) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
    if (!pipeline_ || !webrtc_) {
      *error = "webrtcbin could not be made";
      return false;
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    if (!ice.stun_server.empty())
      g_object_set(webrtc_, "stun-server", ice.stun_server.c_str(), nullptr);
    for (const std::string& turn : ice.turn_servers) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &ok);
      if (!ok) {
        *error = "TURN server refused by the engine";
        return false;
      }
    }
    if (ice.ignored_stun_servers > 0)
      PcLog("Warning: only the first STUN server is used; " +
            std::to_string(ice.ignored_stun_servers) + " ignored");
    if (!ConfigureIceAgent(webrtc_, options_.local_addresses)) {
      *error = "local ICE address refused";
      return false;
    }
    if (config_.type == IceTransportsType::kRelay)
      gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, &PeerConnectionImpl::OnBusMessage, nullptr, nullptr);
    gst_object_unref(bus);

    Connect("on-ice-candidate", G_CALLBACK(OnIceCandidateSignal));
    Connect("notify::connection-state", G_CALLBACK(OnStateSignal));
    Connect("notify::ice-connection-state", G_CALLBACK(OnStateSignal));
    Connect("notify::ice-gathering-state", G_CALLBACK(OnStateSignal));
    Connect("notify::signaling-state", G_CALLBACK(OnStateSignal));
    Connect("on-negotiation-needed", G_CALLBACK(OnNegotiationNeededSignal));
    Connect("on-data-channel", G_CALLBACK(OnDataChannelSignal));
    Connect("pad-added", G_CALLBACK(OnPadAddedSignal));
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      *error = "the engine did not start";
      return false;
    }
    return true;
  }

  RTCError AddTrack(std::shared_ptr<MediaStreamTrack> track,
                    const std::vector<std::string>& stream_ids) override {
    if (closed_)
      return RTCError(RTCErrorType::INVALID_STATE, "closed");
    if (!track)
      return RTCError(RTCErrorType::INVALID_PARAMETER, "no track");
    const std::string msid = stream_ids.empty() ? "stream_id" : stream_ids[0];
    if (track->kind() == MediaStreamTrack::kAudioKind) {
      if (audio_sender_)
        return RTCError(RTCErrorType::UNSUPPORTED_OPERATION, "one audio track only");
      auto audio = std::static_pointer_cast<AudioTrack>(track);
      return AddAudio(audio, msid);
    }
    if (track->kind() == MediaStreamTrack::kVideoKind) {
      if (video_sender_)
        return RTCError(RTCErrorType::UNSUPPORTED_OPERATION, "one video track only");
      auto video = std::static_pointer_cast<VideoTrack>(track);
      return AddVideo(video, msid);
    }
    return RTCError(RTCErrorType::INVALID_PARAMETER, "unknown track kind");
  }

  std::vector<std::shared_ptr<RtpTransceiver>> GetTransceivers() const override {
    return {transceivers_.begin(), transceivers_.end()};
  }

  std::shared_ptr<DataChannel> CreateDataChannel(const std::string& label,
                                                 const DataChannelInit* init) override {
    if (closed_)
      return nullptr;
    DataChannelInit config = init ? *init : DataChannelInit();
    GstStructure* options =
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, config.ordered, "negotiated",
                          G_TYPE_BOOLEAN, config.negotiated, nullptr);
    if (config.maxRetransmitTime >= 0)
      gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, config.maxRetransmitTime,
                        nullptr);
    if (config.maxRetransmits >= 0)
      gst_structure_set(options, "max-retransmits", G_TYPE_INT, config.maxRetransmits, nullptr);
    if (!config.protocol.empty())
      gst_structure_set(options, "protocol", G_TYPE_STRING, config.protocol.c_str(), nullptr);
    if (config.id >= 0)
      gst_structure_set(options, "id", G_TYPE_INT, config.id, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (!channel)
      return nullptr;
    auto wrapper = std::make_shared<DataChannelImpl>(guard_, channel);
    wrapper->Connect();
    channels_.push_back(wrapper);
    return wrapper;
  }

  void CreateOffer(CreateSessionDescriptionObserver* observer) override {
    CreateDescription(observer, SdpType::kOffer);
  }
  void CreateAnswer(CreateSessionDescriptionObserver* observer) override {
    CreateDescription(observer, SdpType::kAnswer);
  }

  void SetLocalDescription(SetSessionDescriptionObserver* observer,
                           std::unique_ptr<SessionDescription> desc) override {
    SetDescription(observer, std::move(desc), true);
  }
  void SetRemoteDescription(SetSessionDescriptionObserver* observer,
                            std::unique_ptr<SessionDescription> desc) override {
    SetDescription(observer, std::move(desc), false);
  }

  bool AddIceCandidate(const IceCandidate* candidate) override {
    if (closed_ || !candidate || !remote_desc_)
      return false;
    std::string line;
    candidate->ToString(&line);
    SdpParseError error;
    if (!ParseCandidateLine(line, &error))
      return false;
    auto sections = ParseMediaSections(remote_desc_->sdp());
    int index = -1;
    if (!candidate->sdp_mid().empty()) {
      for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].mid == candidate->sdp_mid())
          index = static_cast<int>(i);
    }
    if (index < 0)
      index = candidate->sdp_mline_index();
    if (index < 0 || index >= static_cast<int>(sections.size()))
      return false;
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(index), line.c_str());
    return true;
  }

  RTCError SetBitrate(const BitrateSettings& settings) override {
    if (closed_)
      return RTCError(RTCErrorType::INVALID_STATE, "closed");
    pending_bitrate_ = settings;
    if (video_sender_ && !video_sender_->SetBitrate(settings))
      return RTCError(RTCErrorType::INVALID_RANGE, "inconsistent bitrate limits");
    if (!video_sender_) {
      RateController check(options_.bitrate);
      if (!check.SetClientBitrate(settings))
        return RTCError(RTCErrorType::INVALID_RANGE, "inconsistent bitrate limits");
    }
    return RTCError::OK();
  }

  void GetStats(RTCStatsCollectorCallback* callback) override {
    if (closed_ || !callback)
      return;
    struct Ctx {
      GuardRef guard;
      RTCStatsCollectorCallback* callback;
      std::map<uint32_t, std::string> kinds;
    };
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto* ctx = static_cast<Ctx*>(data);
          std::shared_ptr<RTCStatsReport> report;
          if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
            report = ConvertStats(gst_promise_get_reply(p), ctx->kinds);
          else
            report = ConvertStats(nullptr, ctx->kinds);
          auto guard = ctx->guard;
          auto* cb = ctx->callback;
          PostGuarded(guard, [guard, cb, report] {
            guard->pc->AddOwnStats(report.get());
            cb->OnStatsDelivered(report);
          });
        },
        new Ctx{guard_, callback, {{audio_ssrc_, "audio"}, {video_ssrc_, "video"}}},
        &DeleteBoxedNotify<Ctx>);
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  }

  SignalingState signaling_state() const override { return signaling_state_; }
  PeerConnectionState peer_connection_state() const override { return connection_state_; }
  IceConnectionState ice_connection_state() const override { return ice_state_; }
  const SessionDescription* local_description() const override { return local_desc_.get(); }
  const SessionDescription* remote_description() const override { return remote_desc_.get(); }
  RTCConfiguration GetConfiguration() const override { return config_; }
  VideoSenderCounters GetVideoSenderCounters() const override {
    return video_sender_ ? video_sender_->counters() : VideoSenderCounters();
  }

  void Close() override {
    if (closed_)
      return;
    closed_ = true;
    guard_->closed.store(true);
    if (video_sender_)
      video_sender_->Stop();
    if (audio_sender_)
      audio_sender_->Stop();
    for (auto& channel : channels_)
      channel->MarkClosed();
    for (gulong h : handlers_)
      g_signal_handler_disconnect(webrtc_, h);
    handlers_.clear();
    feedback_->Detach();
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
      webrtc_ = nullptr;
    }
    video_sender_.reset();
    audio_sender_.reset();
    PeerConnectionObserver* observer = observer_;
    observer_ = nullptr;
    if (observer) {
      if (signaling_state_ != SignalingState::kClosed) {
        signaling_state_ = SignalingState::kClosed;
        observer->OnSignalingChange(signaling_state_);
      }
      if (ice_state_ != IceConnectionState::kIceConnectionClosed) {
        ice_state_ = IceConnectionState::kIceConnectionClosed;
        observer->OnIceConnectionChange(ice_state_);
      }
      if (connection_state_ != PeerConnectionState::kClosed) {
        connection_state_ = PeerConnectionState::kClosed;
        observer->OnConnectionChange(connection_state_);
      }
    }
    signaling_state_ = SignalingState::kClosed;
    connection_state_ = PeerConnectionState::kClosed;
    ice_state_ = IceConnectionState::kIceConnectionClosed;
  }

  // Adds our own counters to a report (signaling thread).
  void AddOwnStats(RTCStatsReport* report) {
    const int64_t ts = report->timestamp_us();
    for (auto& t : transceivers_) {
      if (t->media_type() == MediaType::MEDIA_TYPE_AUDIO) {
        RTCStats source("RTCAudioSource_1", "media-source", ts);
        source.members()["kind"] = "audio";
        source.members()["trackIdentifier"] = audio_track_id_;
        report->Add(std::move(source));
      }
    }
    // Receiver reports of our streams, from every report block received.
    for (const auto& [ssrc, kind] :
         std::map<uint32_t, std::string>{{audio_ssrc_, "audio"}, {video_ssrc_, "video"}}) {
      auto rr = feedback_->Get(ssrc);
      if (!rr)
        continue;
      const std::string kind_name = kind == "audio" ? "Audio" : "Video";
      const std::string id = "RTCRemoteInboundRtp" + kind_name + "Stream_" + std::to_string(ssrc);
      RTCStats* stats = report->GetMutable(id);
      if (!stats)
        stats = &report->Add(RTCStats(id, "remote-inbound-rtp", rr->received_us));
      Json::Value& m = stats->members();
      m["ssrc"] = static_cast<Json::UInt>(ssrc);
      m["kind"] = kind;
      m["mediaType"] = kind;
      m["fractionLost"] = rr->fraction_lost;
      m["packetsLost"] = static_cast<Json::Int64>(rr->packets_lost);
      m["jitter"] = rr->jitter / (kind == "audio" ? 48000.0 : 90000.0);
      if (rr->rtt_ms >= 0)
        m["roundTripTime"] = rr->rtt_ms / 1000.0;
      else
        m.removeMember("roundTripTime");
      m["localId"] = "RTCOutboundRTP" + kind_name + "Stream_" + std::to_string(ssrc);
      if (RTCStats* out = report->GetMutable(m["localId"].asString()))
        out->members()["remoteId"] = id;
    }
    if (!video_sender_)
      return;
    const VideoSenderCounters c = video_sender_->counters();
    const std::string ssrc = std::to_string(video_ssrc_);
    const std::string out_id = "RTCOutboundRTPVideoStream_" + ssrc;
    RTCStats* out = report->GetMutable(out_id);
    if (!out) {
      RTCStats fresh(out_id, "outbound-rtp", ts);
      fresh.members()["ssrc"] = static_cast<Json::UInt>(video_ssrc_);
      fresh.members()["packetsSent"] = 0;
      fresh.members()["bytesSent"] = 0;
      out = &report->Add(std::move(fresh));
    }
    Json::Value& m = out->members();
    m["kind"] = "video";
    m["mediaType"] = "video";
    m["framesEncoded"] = static_cast<Json::UInt64>(c.frames_encoded);
    m["keyFramesEncoded"] = static_cast<Json::UInt64>(c.key_frames_encoded);
    m["totalEncodeTime"] = c.total_encode_time_s;
    m["totalEncodedBytesTarget"] = 0;
    // Packets leave as soon as they are made: there is no pacer.
    m["totalPacketSendDelay"] = c.total_packet_send_delay_s;
    m["qualityLimitationReason"] = c.quality_limitation_reason;
    m["qualityLimitationResolutionChanges"] = c.resolution_changes;
    m["encoderImplementation"] = c.encoder_implementation;
    m["frameWidth"] = c.frame_width;
    m["frameHeight"] = c.frame_height;
    m["framesPerSecond"] = c.frames_per_second;
    m["targetBitrate"] = c.target_bitrate_bps;
    m["mediaSourceId"] = "RTCVideoSource_2";
    m["trackId"] = "RTCMediaStreamTrack_sender_2";
    RTCStats source("RTCVideoSource_2", "media-source", ts);
    source.members()["kind"] = "video";
    source.members()["trackIdentifier"] = video_sender_->track()->id();
    source.members()["framesPerSecond"] = c.frames_per_second;
    source.members()["frames"] = static_cast<Json::UInt64>(c.frames_in);
    source.members()["width"] = c.frame_width;
    source.members()["height"] = c.frame_height;
    report->Add(std::move(source));
    RTCStats track("RTCMediaStreamTrack_sender_2", "track", ts);
    track.members()["kind"] = "video";
    track.members()["trackIdentifier"] = video_sender_->track()->id();
    track.members()["mediaSourceId"] = "RTCVideoSource_2";
    track.members()["remoteSource"] = false;
    track.members()["frameWidth"] = c.frame_width;
    track.members()["frameHeight"] = c.frame_height;
    track.members()["framesSent"] = static_cast<Json::UInt64>(c.frames_encoded);
    report->Add(std::move(track));
  }

 private:
  void Connect(const char* signal, GCallback callback) {
    handlers_.push_back(ConnectBoxed(webrtc_, signal, callback, guard_));
  }

  RTCError AddAudio(const std::shared_ptr<AudioTrack>& track, const std::string& msid) {
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    GstElement* enc = gst_element_factory_make("opusenc", nullptr);
    GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* pcm =
        gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2");
    g_object_set(src, "caps", pcm, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "block", FALSE, "max-bytes", static_cast<guint64>(48000 * 4 / 2), nullptr);
    gst_caps_unref(pcm);
    gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
    g_object_set(pay, "pt", 111u, "ssrc", audio_ssrc_, "mtu", static_cast<guint>(options_.mtu),
                 nullptr);
    GstCaps* rtp = gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
        "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload", G_TYPE_INT, 111, "encoding-params",
        G_TYPE_STRING, "2", "ssrc", G_TYPE_UINT, audio_ssrc_, nullptr);
    g_object_set(filter, "caps", rtp, nullptr);
    gst_caps_unref(rtp);
    gst_bin_add_many(GST_BIN(pipeline_), src, convert, resample, enc, pay, filter, nullptr);
    if (!gst_element_link_many(src, convert, resample, enc, pay, filter, nullptr))
      return RTCError(RTCErrorType::INTERNAL_ERROR, "audio branch not linked");
    GstWebRTCRTPTransceiver* trans = nullptr;
    int mline = -1;
    if (!LinkToWebrtc(filter, msid, &trans, &mline))
      return RTCError(RTCErrorType::INTERNAL_ERROR, "audio pad refused");
    for (GstElement* e : {filter, pay, enc, resample, convert, src})
      gst_element_sync_state_with_parent(e);
    audio_sender_ = std::make_unique<AudioSender>(src, track);
    audio_track_id_ = track->id();
    auto sender = std::make_shared<RtpSenderImpl>(MediaType::MEDIA_TYPE_AUDIO, track);
    transceivers_.push_back(std::make_shared<RtpTransceiverImpl>(
        MediaType::MEDIA_TYPE_AUDIO, trans, filter, std::vector<OfferedCodec>{}, audio_ssrc_,
        sender, mline));
    return RTCError::OK();
  }

  RTCError AddVideo(const std::shared_ptr<VideoTrack>& track, const std::string& msid) {
    std::vector<OfferedCodec> codecs;
    int pt = 96;
    for (const SdpVideoFormat& f : video_formats_) {
      codecs.push_back({f, pt});
      pt += 2;  // leave room for a retransmission type
    }
    if (codecs.empty())
      return RTCError(RTCErrorType::UNSUPPORTED_OPERATION, "no video codec to offer");
    GstElement* placeholder = gst_element_factory_make("capsfilter", nullptr);
    GstCaps* caps = VideoCapsFor(codecs, video_ssrc_);
    g_object_set(placeholder, "caps", caps, nullptr);
    gst_bin_add(GST_BIN(pipeline_), placeholder);
    GstWebRTCRTPTransceiver* trans = nullptr;
    int mline = -1;
    if (!LinkToWebrtc(placeholder, msid, &trans, &mline)) {
      gst_caps_unref(caps);
      return RTCError(RTCErrorType::INTERNAL_ERROR, "video pad refused");
    }
    g_object_set(trans, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    gst_element_sync_state_with_parent(placeholder);
    video_sender_ = std::make_unique<VideoSender>(pipeline_, placeholder, video_ssrc_, options_.mtu,
                                                  encoders_, options_.bitrate, track, feedback_);
    if (pending_bitrate_)
      video_sender_->SetBitrate(*pending_bitrate_);
    auto sender = std::make_shared<RtpSenderImpl>(MediaType::MEDIA_TYPE_VIDEO, track);
    sender->set_video_sender(video_sender_.get());
    video_transceiver_ = std::make_shared<RtpTransceiverImpl>(
        MediaType::MEDIA_TYPE_VIDEO, trans, placeholder, codecs, video_ssrc_, sender, mline);
    transceivers_.push_back(video_transceiver_);
    return RTCError::OK();
  }

  bool LinkToWebrtc(GstElement* upstream,
                    const std::string& msid,
                    GstWebRTCRTPTransceiver** trans,
                    int* mline) {
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (!sink)
      return false;
    g_object_set(sink, "msid", msid.c_str(), nullptr);
    GstPad* src = gst_element_get_static_pad(upstream, "src");
    bool ok = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(src);
    g_object_get(sink, "transceiver", trans, nullptr);
    guint index = 0;
    gchar* name = gst_pad_get_name(sink);
    if (name && sscanf(name, "sink_%u", &index) == 1)
      *mline = static_cast<int>(index);
    g_free(name);
    gst_object_unref(sink);
    return ok && *trans;
  }

  void CreateDescription(CreateSessionDescriptionObserver* observer, SdpType type) {
    if (closed_ || !observer)
      return;
    struct Ctx {
      GuardRef guard;
      CreateSessionDescriptionObserver* observer;
      SdpType type;
    };
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto* ctx = static_cast<Ctx*>(data);
          std::string sdp;
          std::string error = "no reply";
          if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
            const GstStructure* reply = gst_promise_get_reply(p);
            error = GErrorText(reply);
            GstWebRTCSessionDescription* desc = nullptr;
            const char* field = ctx->type == SdpType::kOffer ? "offer" : "answer";
            if (error.empty() && reply &&
                gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                  nullptr) &&
                desc) {
              gchar* text = gst_sdp_message_as_text(desc->sdp);
              sdp = text ? text : "";
              g_free(text);
              gst_webrtc_session_description_free(desc);
            } else if (error.empty()) {
              error = "no description in the reply";
            }
          }
          auto* observer = ctx->observer;
          SdpType type = ctx->type;
          PostGuarded(ctx->guard, [observer, type, sdp, error] {
            if (sdp.empty())
              observer->OnFailure(RTCError(RTCErrorType::INTERNAL_ERROR, error));
            else
              observer->OnSuccess(std::make_unique<SessionDescription>(type, sdp));
          });
        },
        new Ctx{guard_, observer, type}, &DeleteBoxedNotify<Ctx>);
    g_signal_emit_by_name(webrtc_, type == SdpType::kOffer ? "create-offer" : "create-answer",
                          nullptr, promise);
    gst_promise_unref(promise);
  }

  void SetDescription(SetSessionDescriptionObserver* observer,
                      std::unique_ptr<SessionDescription> desc,
                      bool local) {
    auto fail = [&](RTCErrorType type, const std::string& message) {
      if (observer)
        PostGuarded(guard_,
                    [observer, type, message] { observer->OnFailure(RTCError(type, message)); });
    };
    if (closed_)
      return;
    if (!desc)
      return fail(RTCErrorType::INVALID_PARAMETER, "no description");
    SdpParseError parse_error;
    if (!CreateSessionDescription(desc->GetType(), desc->sdp(), &parse_error))
      return fail(RTCErrorType::SYNTAX_ERROR, parse_error.description);
    if (desc->GetType() == SdpType::kRollback)
      return fail(RTCErrorType::UNSUPPORTED_OPERATION, "rollback is not supported");
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(desc->sdp().data()),
                                     desc->sdp().size(), sdp) != GST_SDP_OK) {
      gst_sdp_message_free(sdp);
      return fail(RTCErrorType::SYNTAX_ERROR, "unparsable session description");
    }
    GstWebRTCSessionDescription* gdesc =
        gst_webrtc_session_description_new(ToGstSdpType(desc->GetType()), sdp);
    std::shared_ptr<SessionDescription> shared(std::move(desc));
    // Candidates may follow at once; the engine applies them after this description.
    if (local)
      local_desc_ = shared;
    else
      remote_desc_ = shared;
    struct Ctx {
      GuardRef guard;
      SetSessionDescriptionObserver* observer;
      std::shared_ptr<SessionDescription> desc;
      bool local;
    };
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto* ctx = static_cast<Ctx*>(data);
          std::string error = "no reply";
          if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
            error = GErrorText(gst_promise_get_reply(p));
          auto guard = ctx->guard;
          auto* observer = ctx->observer;
          auto desc = ctx->desc;
          bool local = ctx->local;
          PostGuarded(guard, [guard, observer, desc, local, error] {
            if (error.empty())
              guard->pc->OnDescriptionApplied(desc, local);
            else
              PcLog(std::string("Warning: ") + (local ? "local" : "remote") +
                    " description refused: " + error);
            if (!observer)
              return;
            if (error.empty())
              observer->OnSuccess();
            else
              observer->OnFailure(RTCError(RTCErrorType::INVALID_PARAMETER, error));
          });
        },
        new Ctx{guard_, observer, shared, local}, &DeleteBoxedNotify<Ctx>);
    g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description",
                          gdesc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(gdesc);
  }

  void OnDescriptionApplied(const std::shared_ptr<SessionDescription>& desc, bool local) {
    feedback_->Attach(webrtc_);
    auto sections = ParseMediaSections(desc->sdp());
    for (auto& t : transceivers_)
      if (t->mline() >= 0 && t->mline() < static_cast<int>(sections.size()))
        t->set_mid(sections[t->mline()].mid);
    if (local)
      return;
    remote_desc_ = desc;
    if (desc->GetType() != SdpType::kAnswer || !video_sender_ || !video_transceiver_)
      return;
    const int m = video_transceiver_->mline();
    if (m < 0 || m >= static_cast<int>(sections.size()) || sections[m].media != "video")
      return;
    for (int pt : sections[m].payload_types) {
      for (const OfferedCodec& c : video_transceiver_->offered()) {
        if (c.payload_type == pt) {
          if (!video_sender_->Start(c.format, pt, sections[m].bandwidth_as_kbps))
            PcLog("Error: video sender did not start for " + c.format.name);
          return;
        }
      }
    }
    PcLog("Warning: the answer accepts none of the offered video codecs");
  }

  std::string MidOfLine(int mline) const {
    if (!local_desc_)
      return "";
    auto sections = ParseMediaSections(local_desc_->sdp());
    return mline >= 0 && mline < static_cast<int>(sections.size()) ? sections[mline].mid : "";
  }

  void ReadStates() {
    if (!webrtc_)
      return;
    GstWebRTCPeerConnectionState conn;
    GstWebRTCICEConnectionState ice;
    GstWebRTCICEGatheringState gathering;
    GstWebRTCSignalingState signaling;
    g_object_get(webrtc_, "connection-state", &conn, "ice-connection-state", &ice,
                 "ice-gathering-state", &gathering, "signaling-state", &signaling, nullptr);
    auto s = FromGstSignaling(signaling);
    if (s != signaling_state_) {
      signaling_state_ = s;
      if (observer_)
        observer_->OnSignalingChange(s);
    }
    if (closed_)
      return;
    auto g = static_cast<IceGatheringState>(std::clamp(static_cast<int>(gathering), 0, 2));
    if (g != gathering_state_) {
      gathering_state_ = g;
      if (observer_)
        observer_->OnIceGatheringChange(g);
    }
    if (closed_)
      return;
    auto i = FromGstIce(ice);
    if (i != ice_state_) {
      ice_state_ = i;
      if (observer_)
        observer_->OnIceConnectionChange(i);
    }
    if (closed_)
      return;
    auto c = static_cast<PeerConnectionState>(std::clamp(static_cast<int>(conn), 0, 5));
    if (c == PeerConnectionState::kConnected) {
      if (!liveness_started_) {
        liveness_started_ = true;
        ScheduleLivenessCheck();
      }
      if (viewer_silent_)
        c = PeerConnectionState::kDisconnected;
    }
    if (c != connection_state_) {
      connection_state_ = c;
      if (observer_)
        observer_->OnConnectionChange(c);
    }
  }

  // The engine notices a vanished viewer only after its keepalives time out
  // (close to a minute). The viewer's receiver reports come about every
  // second: when they stop for kSilenceUs the connection counts as
  // disconnected, and as connected again when they resume.
  static constexpr int64_t kSilenceUs = 6000000;
  void ScheduleLivenessCheck() {
    GuardRef guard = guard_;
    guard_->thread->PostDelayedTask(RTC_FROM_HERE, 1000, [guard] {
      if (guard->closed.load())
        return;
      std::shared_ptr<PeerConnectionImpl> keep = guard->self.lock();
      guard->pc->CheckLiveness();
      if (guard->closed.load())
        return;
      guard->pc->ScheduleLivenessCheck();
    });
  }
  void CheckLiveness() {
    const int64_t last = feedback_->last_rtcp_us();
    const bool silent = last > 0 && TimeMicros() - last > kSilenceUs;
    if (silent == viewer_silent_)
      return;
    viewer_silent_ = silent;
    PcLog(silent ? "Warning: no receiver report from the viewer for 6 s: disconnected"
                 : "Info: receiver reports from the viewer again");
    ReadStates();
  }

  static GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      PcLog(std::string("Error: engine: ") + (error && error->message ? error->message : "?") +
            " (" + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ")");
      if (error)
        g_error_free(error);
    }
    return GST_BUS_DROP;  // nobody pops the bus: keep it empty
  }

  static void OnIceCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer data) {
    const GuardRef& guard = *static_cast<GuardRef*>(data);
    std::string line = candidate ? candidate : "";
    PostGuarded(guard, [guard, mline, line] {
      PeerConnectionImpl* pc = guard->pc;
      SdpParseError error;
      auto parsed = ParseCandidateLine(line, &error);
      Candidate c = parsed ? *parsed : Candidate();
      IceCandidate ice(pc->MidOfLine(static_cast<int>(mline)), static_cast<int>(mline), line, c);
      if (pc->observer_)
        pc->observer_->OnIceCandidate(&ice);
    });
  }

  static void OnStateSignal(GObject*, GParamSpec*, gpointer data) {
    const GuardRef& guard = *static_cast<GuardRef*>(data);
    PostGuarded(guard, [guard] { guard->pc->ReadStates(); });
  }

  static void OnNegotiationNeededSignal(GstElement*, gpointer data) {
    const GuardRef& guard = *static_cast<GuardRef*>(data);
    PostGuarded(guard, [guard] {
      if (guard->pc->observer_)
        guard->pc->observer_->OnRenegotiationNeeded();
    });
  }

  static void OnDataChannelSignal(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    const GuardRef& guard = *static_cast<GuardRef*>(data);
    if (guard->closed.load() || !channel)
      return;
    auto wrapper =
        std::make_shared<DataChannelImpl>(guard, GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
    // Listen at once; messages that arrive before the observer registers are
    // kept and handed over when it does.
    wrapper->Connect();
    PostGuarded(guard, [guard, wrapper] {
      guard->pc->channels_.push_back(wrapper);
      if (guard->pc->observer_)
        guard->pc->observer_->OnDataChannel(wrapper);
    });
  }

  static void OnPadAddedSignal(GstElement* webrtc, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
      return;
    // The viewer's media is not played: sink it so the stream does not stall.
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    GstObject* parent = gst_element_get_parent(webrtc);
    if (!parent)
      return;
    gst_bin_add(GST_BIN(parent), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    gst_object_unref(parent);
    std::string kind = "video";
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
      if (media)
        kind = media;
      gst_caps_unref(caps);
    }
    const GuardRef& guard = *static_cast<GuardRef*>(data);
    PostGuarded(guard, [guard, kind] {
      auto track = std::make_shared<MediaStreamTrack>(kind, kind + "_remote");
      if (guard->pc->observer_)
        guard->pc->observer_->OnAddTrack(std::make_shared<RtpReceiverImpl>(track));
    });
  }

  GuardRef guard_;
  std::shared_ptr<VideoEncoderFactory> encoders_;
  std::vector<SdpVideoFormat> video_formats_;
  PeerConnectionFactory::Options options_;
  RTCConfiguration config_;
  PeerConnectionObserver* observer_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<gulong> handlers_;
  bool closed_ = false;
  bool liveness_started_ = false;
  bool viewer_silent_ = false;
  uint32_t audio_ssrc_;
  uint32_t video_ssrc_;
  std::string audio_track_id_;
  std::unique_ptr<AudioSender> audio_sender_;
  std::unique_ptr<VideoSender> video_sender_;
  std::shared_ptr<RtcpFeedback> feedback_ = std::make_shared<RtcpFeedback>();
  std::shared_ptr<RtpTransceiverImpl> video_transceiver_;
  std::vector<std::shared_ptr<RtpTransceiverImpl>> transceivers_;
  // The connection keeps every channel (ours and the viewer's) for its life,
  // so an observer keeps getting its events after the caller let go of it.
  std::vector<std::shared_ptr<DataChannelImpl>> channels_;
  std::shared_ptr<SessionDescription> local_desc_;
  std::shared_ptr<SessionDescription> remote_desc_;
  std::optional<BitrateSettings> pending_bitrate_;
  SignalingState signaling_state_ = SignalingState::kStable;
  PeerConnectionState connection_state_ = PeerConnectionState::kNew;
  IceConnectionState ice_state_ = IceConnectionState::kIceConnectionNew;
  IceGatheringState gathering_state_ = IceGatheringState::kIceGatheringNew;
};

// ---- the factory -----------------------------------------------------------------

namespace {

class PeerConnectionFactoryImpl : public PeerConnectionFactory {
 public:
  PeerConnectionFactoryImpl(Thread* thread,
                            std::shared_ptr<VideoEncoderFactory> encoders,
                            std::shared_ptr<VideoDecoderFactory> decoders,
                            Options options)
      : thread_(thread),
        encoders_(std::move(encoders)),
        decoders_(std::move(decoders)),
        options_(options) {}

  std::shared_ptr<PeerConnection> CreatePeerConnection(const RTCConfiguration& config,
                                                       PeerConnectionObserver* observer,
                                                       RTCError* error) override {
    auto refuse = [&](const std::string& text) -> std::shared_ptr<PeerConnection> {
      if (error)
        *error = RTCError(RTCErrorType::INVALID_PARAMETER, text);
      return nullptr;
    };
    if (!observer)
      return refuse("no observer");
    EngineIceServers ice;
    std::string text;
    if (!TranslateIceServers(config.servers, &ice, &text))
      return refuse(text);
    auto pc = std::make_shared<PeerConnectionImpl>(thread_, encoders_, VideoFormats(), options_,
                                                   config, observer);
    pc->set_self(pc);
    if (!pc->Init(ice, &text)) {
      pc->Close();
      if (error)
        *error = RTCError(RTCErrorType::INTERNAL_ERROR, text);
      return nullptr;
    }
    return pc;
  }

  std::shared_ptr<AudioSource> CreateAudioSource() override {
    return std::make_shared<AudioSource>();
  }
  std::shared_ptr<AudioTrack> CreateAudioTrack(const std::string& id,
                                               std::shared_ptr<AudioSource> source) override {
    return source ? std::make_shared<AudioTrack>(id, std::move(source)) : nullptr;
  }
  std::shared_ptr<VideoTrack> CreateVideoTrack(const std::string& id,
                                               std::shared_ptr<VideoTrackSource> source) override {
    return source ? std::make_shared<VideoTrack>(id, std::move(source)) : nullptr;
  }

  RtpCapabilities GetRtpSenderCapabilities(MediaType kind) const override {
    RtpCapabilities caps;
    if (kind == MediaType::MEDIA_TYPE_AUDIO) {
      RtpCodecCapability opus;
      opus.name = "opus";
      opus.kind = MediaType::MEDIA_TYPE_AUDIO;
      opus.clock_rate = 48000;
      opus.preferred_payload_type = 111;
      caps.codecs.push_back(opus);
      return caps;
    }
    if (kind != MediaType::MEDIA_TYPE_VIDEO)
      return caps;
    for (const SdpVideoFormat& f : VideoFormats()) {
      RtpCodecCapability c;
      c.name = f.name;
      c.kind = MediaType::MEDIA_TYPE_VIDEO;
      c.parameters = f.parameters;
      caps.codecs.push_back(c);
      RtpCodecCapability rtx;
      rtx.name = "rtx";
      rtx.kind = MediaType::MEDIA_TYPE_VIDEO;
      caps.codecs.push_back(rtx);
    }
    return caps;
  }

  Thread* signaling_thread() const override { return thread_; }

 private:
  // Encoder formats the decoder factory lists too, in encoder order; only
  // codecs we can put on the wire.
  std::vector<SdpVideoFormat> VideoFormats() const {
    std::vector<SdpVideoFormat> out;
    if (!encoders_)
      return out;
    std::vector<SdpVideoFormat> decodable =
        decoders_ ? decoders_->GetSupportedFormats() : std::vector<SdpVideoFormat>{};
    for (const SdpVideoFormat& f : encoders_->GetSupportedFormats()) {
      VideoCodecType t = PayloadStringToCodecType(f.name);
      if (t != kVideoCodecH264 && t != kVideoCodecVP8)
        continue;
      if (decoders_ && std::find(decodable.begin(), decodable.end(), f) == decodable.end())
        continue;
      if (std::find(out.begin(), out.end(), f) == out.end())
        out.push_back(f);
    }
    return out;
  }

  Thread* thread_;
  std::shared_ptr<VideoEncoderFactory> encoders_;
  std::shared_ptr<VideoDecoderFactory> decoders_;
  Options options_;
};

}  // namespace

std::shared_ptr<PeerConnectionFactory> PeerConnectionFactory::Create(
    Thread* signaling_thread,
    std::shared_ptr<VideoEncoderFactory> video_encoder_factory,
    std::shared_ptr<VideoDecoderFactory> video_decoder_factory,
    Options options) {
  auto set_error = [](const std::string& text) {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    g_last_error = text;
  };
  if (!gst_is_initialized())
    gst_init(nullptr, nullptr);
  static const char* kElements[] = {
      "webrtcbin", "nicesrc",      "nicesink",      "dtlssrtpenc", "dtlssrtpdec", "srtpenc",
      "sctpenc",   "rtpbin",       "appsrc",        "capsfilter",  "h264parse",   "rtph264pay",
      "rtpvp8pay", "audioconvert", "audioresample", "opusenc",     "rtpopuspay",  "fakesink"};
  for (const char* name : kElements) {
    if (!FactoryHas(name)) {
      set_error(std::string("missing engine element ") + name);
      return nullptr;
    }
  }
  Thread* thread = signaling_thread ? signaling_thread : Thread::Current();
  if (!thread)
    thread = Thread::WrapCurrent();
  if (!thread) {
    set_error("no signaling thread");
    return nullptr;
  }
  set_error("");
  return std::make_shared<PeerConnectionFactoryImpl>(thread, std::move(video_encoder_factory),
                                                     std::move(video_decoder_factory), options);
}

std::string PeerConnectionFactory::LastError() {
  std::lock_guard<std::mutex> lock(g_error_mutex);
  return g_last_error;
}

const char* PeerConnectionStateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "kNew";
    case PeerConnectionState::kConnecting:
      return "kConnecting";
    case PeerConnectionState::kConnected:
      return "kConnected";
    case PeerConnectionState::kDisconnected:
      return "kDisconnected";
    case PeerConnectionState::kFailed:
      return "kFailed";
    case PeerConnectionState::kClosed:
      return "kClosed";
  }
  return "";
}

}  // namespace rtc

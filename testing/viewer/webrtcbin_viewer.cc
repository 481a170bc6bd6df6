#include "testing/viewer/webrtcbin_viewer.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "testing/viewer/webrtcbin_setup.h"

namespace vesk::viewer {
namespace {

GstElement* Make(const char* factory) {
  return gst_element_factory_make(factory, nullptr);
}

// Runs an action signal that answers through a promise and waits for it.
const GstStructure* WaitPromise(const rtc::GstPromisePtr& promise) {
  if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED)
    return nullptr;
  return gst_promise_get_reply(promise.get());
}

}  // namespace

WebrtcbinViewer::WebrtcbinViewer() : WebrtcbinViewer(Options()) {}
WebrtcbinViewer::WebrtcbinViewer(Options options) : options_(std::move(options)) {}

WebrtcbinViewer::~WebrtcbinViewer() {
  Stop();
}

bool WebrtcbinViewer::Start() {
  if (!gst_is_initialized())
    gst_init(nullptr, nullptr);
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("viewer"))));
  webrtc_ = gst_element_factory_make("webrtcbin", "viewer-webrtc");
  if (!pipeline_ || !webrtc_)
    return false;
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);  // the pipeline owns it
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  if (!options_.local_addresses.empty() && !GatherOnlyOn(webrtc_, options_.local_addresses))
    return false;
  DropBusMessages(pipeline_.get());
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnIceCandidate), this);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(OnPadAdded), this);
  g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(OnDataChannel), this);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(OnConnectionState), this);
  return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void WebrtcbinViewer::Stop() {
  if (!pipeline_)
    return;
  g_signal_handlers_disconnect_by_data(webrtc_, this);
  platform::GObjectPtr<GObject> own;
  std::vector<platform::GObjectPtr<GObject>> remote;
  rtc::GstPadPtr depay_sink;
  {
    platform::MutexLock lock(&mutex_);
    own = std::move(own_channel_);
    remote.swap(remote_channels_);
    depay_sink = std::move(video_depay_sink_);
  }
  if (own)
    g_signal_handlers_disconnect_by_data(own.get(), this);
  for (const auto& c : remote)
    g_signal_handlers_disconnect_by_data(c.get(), this);
  // Without the lock: stopping waits for the streaming threads, whose
  // callbacks take it.
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  own.reset();
  remote.clear();
  depay_sink.reset();
  pipeline_.reset();
  webrtc_ = nullptr;
}

void WebrtcbinViewer::SetCandidateCallback(
    std::function<void(int mline, const std::string& line)> callback) {
  platform::MutexLock lock(&mutex_);
  candidate_callback_ = std::move(callback);
}

std::string WebrtcbinViewer::AcceptOffer(const std::string& offer_sdp) {
  rtc::GstSdpMessagePtr sdp;
  gst_sdp_message_new(sdp.Receive());
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer_sdp.data()),
                                   offer_sdp.size(), sdp.get()) != GST_SDP_OK)
    return "";
  // The description takes the message over.
  const rtc::GstSessionDescriptionPtr offer(
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release()));
  rtc::GstPromisePtr promise(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer.get(), promise.get());
  const GstStructure* reply = WaitPromise(promise);
  if (reply && gst_structure_has_field(reply, "error"))
    return "";

  promise.reset(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise.get());
  reply = WaitPromise(promise);
  rtc::GstSessionDescriptionPtr answer;
  if (reply)
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, answer.Receive(),
                      nullptr);
  if (!answer)
    return "";
  promise.reset(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "set-local-description", answer.get(), promise.get());
  WaitPromise(promise);
  const platform::GCharPtr text(gst_sdp_message_as_text(answer->sdp));
  return text ? text.get() : "";
}

void WebrtcbinViewer::AddCandidate(int mline, const std::string& line) {
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), line.c_str());
}

bool WebrtcbinViewer::OpenDataChannel(const std::string& label) {
  GObject* channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
  if (!channel)
    return false;
  g_signal_connect(channel, "on-message-string", G_CALLBACK(OnMessageString), this);
  g_signal_connect_swapped(
      channel, "notify::ready-state",
      G_CALLBACK(+[](gpointer self) { static_cast<WebrtcbinViewer*>(self)->Notify(); }), this);
  platform::MutexLock lock(&mutex_);
  own_channel_.reset(channel);
  return true;
}

namespace {
bool SendString(GObject* channel, const std::string& text) {
  return channel && gst_webrtc_data_channel_send_string_full(GST_WEBRTC_DATA_CHANNEL(channel),
                                                             text.c_str(), nullptr);
}
}  // namespace

GObject* WebrtcbinViewer::FirstRemoteChannel() const {
  platform::MutexLock lock(&mutex_);
  return remote_channels_.empty() ? nullptr : remote_channels_.front().get();
}

bool WebrtcbinViewer::SendText(const std::string& text) {
  GObject* channel;
  {
    platform::MutexLock lock(&mutex_);
    channel = own_channel_.get();
  }
  return SendString(channel, text);
}

bool WebrtcbinViewer::SendBinaryOnRemote(const std::string& bytes) {
  GObject* channel = FirstRemoteChannel();
  if (!channel)
    return false;
  const platform::GBytesPtr data(g_bytes_new(bytes.data(), bytes.size()));
  return gst_webrtc_data_channel_send_data_full(GST_WEBRTC_DATA_CHANNEL(channel), data.get(),
                                                nullptr);
}

bool WebrtcbinViewer::SendTextOnRemote(const std::string& text) {
  return SendString(FirstRemoteChannel(), text);
}

// `done` runs under the lock (each one says so to the analysis).
bool WebrtcbinViewer::WaitFor(Limit limit, const std::function<bool()>& done) {
  platform::MutexLock lock(&mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (!cv_.WaitUntil(&mutex_, deadline))
      return done();
  }
  return true;
}

void WebrtcbinViewer::Notify() {
  platform::MutexLock lock(&mutex_);
  cv_.NotifyAll();
}

bool WebrtcbinViewer::WaitForConnected(Limit limit) {
  return WaitFor(limit, [this] {
    mutex_.AssertHeld();
    return connection_state_ == 2;
  });
}

bool WebrtcbinViewer::WaitForVideoFrames(int count, Limit limit) {
  return WaitFor(limit, [&] {
    mutex_.AssertHeld();
    return video_frames_ >= count;
  });
}

bool WebrtcbinViewer::WaitForAudioBuffers(int count, Limit limit) {
  return WaitFor(limit, [&] {
    mutex_.AssertHeld();
    return audio_buffers_ >= count;
  });
}

bool WebrtcbinViewer::WaitForChannelOpen(Limit limit) {
  return WaitFor(limit, [this] {
    mutex_.AssertHeld();
    if (!own_channel_)
      return false;
    GstWebRTCDataChannelState state;
    g_object_get(own_channel_.get(), "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  });
}

bool WebrtcbinViewer::WaitForRemoteChannel(Limit limit) {
  return WaitFor(limit, [this] {
    mutex_.AssertHeld();
    return !remote_channels_.empty();
  });
}

bool WebrtcbinViewer::WaitForMessages(size_t count, Limit limit) {
  return WaitFor(limit, [&] {
    mutex_.AssertHeld();
    return messages_.size() >= count;
  });
}

void WebrtcbinViewer::RequestKeyFrame() {
  rtc::GstPadPtr pad;
  {
    platform::MutexLock lock(&mutex_);
    pad = rtc::RefObject(video_depay_sink_.get());
  }
  if (!pad)
    return;
  gst_pad_push_event(pad.get(),
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

int WebrtcbinViewer::video_frames() const {
  platform::MutexLock lock(&mutex_);
  return video_frames_;
}
int WebrtcbinViewer::video_width() const {
  platform::MutexLock lock(&mutex_);
  return width_;
}
int WebrtcbinViewer::video_height() const {
  platform::MutexLock lock(&mutex_);
  return height_;
}
int WebrtcbinViewer::audio_buffers() const {
  platform::MutexLock lock(&mutex_);
  return audio_buffers_;
}
std::string WebrtcbinViewer::video_codec() const {
  platform::MutexLock lock(&mutex_);
  return codec_;
}
std::vector<std::string> WebrtcbinViewer::messages() const {
  platform::MutexLock lock(&mutex_);
  return messages_;
}
std::vector<std::string> WebrtcbinViewer::remote_channel_labels() const {
  platform::MutexLock lock(&mutex_);
  return remote_labels_;
}
int WebrtcbinViewer::recent_audio_peak() const {
  platform::MutexLock lock(&mutex_);
  int peak = 0;
  for (int p : audio_peaks_)
    peak = std::max(peak, p);
  return peak;
}
int WebrtcbinViewer::connection_state() const {
  platform::MutexLock lock(&mutex_);
  return connection_state_;
}

void WebrtcbinViewer::OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
  auto* v = static_cast<WebrtcbinViewer*>(self);
  std::function<void(int, const std::string&)> callback;
  {
    platform::MutexLock lock(&v->mutex_);
    callback = v->candidate_callback_;
  }
  if (callback && candidate)
    callback(static_cast<int>(mline), candidate);
}

void WebrtcbinViewer::OnPadAdded(GstElement* webrtc, GstPad* pad, gpointer self) {
  auto* v = static_cast<WebrtcbinViewer*>(self);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
    return;
  rtc::GstCapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps)
    caps.reset(gst_pad_query_caps(pad, nullptr));
  const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
  std::string encoding = gst_structure_get_string(s, "encoding-name")
                             ? gst_structure_get_string(s, "encoding-name")
                             : "";
  caps.reset();
  std::vector<GstElement*> chain;
  bool video = true;
  if (encoding == "H264") {
    chain = {Make("rtph264depay"), Make("h264parse"), Make("avdec_h264")};
  } else if (encoding == "VP8") {
    chain = {Make("rtpvp8depay"), Make("vp8dec")};
  } else if (encoding == "OPUS") {
    chain = {Make("rtpopusdepay"), Make("opusdec")};
    video = false;
  } else {
    chain = {Make("fakesink")};
    video = false;
  }
  GstElement* sink = nullptr;
  if (encoding == "H264" || encoding == "VP8" || encoding == "OPUS") {
    sink = Make("appsink");
    g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    g_signal_connect(sink, "new-sample",
                     video ? G_CALLBACK(OnVideoSample) : G_CALLBACK(OnAudioSample), v);
    chain.push_back(sink);
  }
  const rtc::GstElementPtr pipeline(GST_ELEMENT(gst_element_get_parent(webrtc)));
  for (GstElement* e : chain)
    gst_bin_add(GST_BIN(pipeline.get()), e);
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    gst_element_link(chain[i], chain[i + 1]);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    gst_element_sync_state_with_parent(*it);
  rtc::GstPadPtr sinkpad(gst_element_get_static_pad(chain.front(), "sink"));
  gst_pad_link(pad, sinkpad.get());
  if (video) {
    platform::MutexLock lock(&v->mutex_);
    v->codec_ = encoding;
    v->video_depay_sink_ = std::move(sinkpad);
  }
}

void WebrtcbinViewer::OnDataChannel(GstElement*, GObject* channel, gpointer self) {
  auto* v = static_cast<WebrtcbinViewer*>(self);
  platform::GCharPtr label;
  g_object_get(channel, "label", label.Receive(), nullptr);
  g_signal_connect(channel, "on-message-string", G_CALLBACK(OnMessageString), v);
  g_signal_connect(channel, "on-message-data", G_CALLBACK(OnMessageData), v);
  platform::MutexLock lock(&v->mutex_);
  v->remote_channels_.emplace_back(G_OBJECT(g_object_ref(channel)));
  v->remote_labels_.push_back(label ? label.get() : "");
  v->cv_.NotifyAll();
}

void WebrtcbinViewer::OnMessageString(GObject*, gchar* text, gpointer self) {
  auto* v = static_cast<WebrtcbinViewer*>(self);
  platform::MutexLock lock(&v->mutex_);
  v->messages_.push_back(text ? text : "");
  v->cv_.NotifyAll();
}

void WebrtcbinViewer::OnMessageData(GObject*, GBytes* bytes, gpointer self) {
  auto* v = static_cast<WebrtcbinViewer*>(self);
  std::string text = "[binary ";
  gsize size = 0;
  const auto* p = bytes ? static_cast<const guint8*>(g_bytes_get_data(bytes, &size)) : nullptr;
  for (gsize i = 0; i < size; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", p[i]);
    text += hex;
  }
  text += "]";
  platform::MutexLock lock(&v->mutex_);
  v->messages_.push_back(text);
  v->cv_.NotifyAll();
}

void WebrtcbinViewer::OnConnectionState(GObject* webrtc, GParamSpec*, gpointer self) {
  auto* v = static_cast<WebrtcbinViewer*>(self);
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  platform::MutexLock lock(&v->mutex_);
  v->connection_state_ = state;
  v->cv_.NotifyAll();
}

GstFlowReturn WebrtcbinViewer::OnVideoSample(GstElement* sink, gpointer self) {
  auto* v = static_cast<WebrtcbinViewer*>(self);
  const rtc::GstSamplePtr sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
  if (!sample)
    return GST_FLOW_OK;
  int width = 0, height = 0;
  if (GstCaps* caps = gst_sample_get_caps(sample.get())) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
  }
  platform::MutexLock lock(&v->mutex_);
  ++v->video_frames_;
  v->width_ = width;
  v->height_ = height;
  v->cv_.NotifyAll();
  return GST_FLOW_OK;
}

GstFlowReturn WebrtcbinViewer::OnAudioSample(GstElement* sink, gpointer self) {
  auto* v = static_cast<WebrtcbinViewer*>(self);
  rtc::GstSamplePtr sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
  int peak = 0;  // the decoder's output is 16-bit
  GstMapInfo map;
  if (GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
      buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    const auto* samples = reinterpret_cast<const int16_t*>(map.data);
    for (gsize i = 0; i < map.size / 2; ++i)
      peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    gst_buffer_unmap(buffer, &map);
  }
  sample.reset();  // let go before the lock
  platform::MutexLock lock(&v->mutex_);
  ++v->audio_buffers_;
  v->audio_peaks_.push_back(peak);
  if (v->audio_peaks_.size() > 25)
    v->audio_peaks_.pop_front();
  v->cv_.NotifyAll();
  return GST_FLOW_OK;
}

}  // namespace vesk::viewer

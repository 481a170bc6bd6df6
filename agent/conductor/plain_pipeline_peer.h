#pragma once

// The benchmark's peer: what a user would build in place of the agent to
// stream a game to the same viewer page, the plain GStreamer pipeline
//   appsrc (BGRA) ! videoconvert ! vp8enc | openh264enc ! rtpvp8pay | rtph264pay ! webrtcbin
// fed with the same game's frames from shared memory as soon as the game
// publishes them (it waits on the block's copy sequence; the newest frame
// wins when the pipeline is busy), at a fixed bitrate and with the realtime
// settings of the agent's own encoders. vp8enc keeps its own default of one
// thread: given three, it fell to a fifth of the frame rate on the loaded
// benchmark machine, while openh264enc does best with three, as the agent's
// encoder takes them. It records, like the agent's video sender, when it
// read each frame and when the frame's last packet left the payloader.
// Benchmarks only.

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/conductor/conductor_messages.h"
#include "agent/media/frame_buffer_view.h"
#include "capture/common/capture_layout.h"
#include "platform/base/mutex.h"
#include "platform/glib/glib_ptr.h"
#include "platform/json/json_text.h"
#include "platform/shm/shared_wait.h"
#include "rtc/pc/gst_ptr.h"
#include "testing/viewer/signaling_relay.h"
#include "testing/viewer/webrtcbin_setup.h"

namespace vesk::test {

class PlainPipelinePeer {
 public:
  struct Settings {
    bool h264 = false;
    int width = 1280;
    int height = 720;
    int fps = 30;
    int bitrate_bps = 4500000;
    int threads = 3;  // OpenH264's, as the agent's encoder takes them
  };

  PlainPipelinePeer(capture::CaptureInfo* info,
                    std::string capture_info_name,
                    viewer::SignalingRelay* relay,
                    Settings settings)
      : info_(info), name_(std::move(capture_info_name)), relay_(relay), settings_(settings) {}
  ~PlainPipelinePeer() { Stop(); }

  bool Start() {
    if (!gst_is_initialized())
      gst_init(nullptr, nullptr);
    const bool h264 = settings_.h264;
    const std::string bitrate = std::to_string(settings_.bitrate_bps);
    const std::string threads = std::to_string(settings_.threads);
    const std::string encoder =
        h264 ? "openh264enc bitrate=" + bitrate + " rate-control=bitrate multi-thread=" + threads +
                   " slice-mode=n-slices num-slices=" + threads +
                   " gop-size=3000 usage-type=camera enable-frame-skip=false"
             : "vp8enc deadline=1 cpu-used=-6 end-usage=cbr target-bitrate=" + bitrate +
                   " error-resilient=default static-threshold=1 token-partitions=0"
                   " max-intra-bitrate=450 undershoot=100 overshoot=15 buffer-initial-size=500"
                   " buffer-optimal-size=600 buffer-size=1000 dropframe-threshold=0"
                   " keyframe-max-dist=3000 lag-in-frames=0 min-quantizer=2 max-quantizer=56";
    const std::string pay = h264 ? "h264parse ! video/x-h264,stream-format=byte-stream ! "
                                   "rtph264pay name=pay pt=102 config-interval=-1 "
                                   "aggregate-mode=zero-latency"
                                 : "rtpvp8pay name=pay pt=96 picture-id-mode=15-bit";
    const std::string caps =
        // The profile and level are the encoder's (a level for the picture's size).
        h264 ? "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
               "packetization-mode=(string)1"
             : "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
    const std::string description =
        "appsrc name=src is-live=true format=time do-timestamp=false block=false "
        "max-buffers=1 leaky-type=downstream "
        "caps=video/x-raw,format=BGRA,width=" +
        std::to_string(settings_.width) + ",height=" + std::to_string(settings_.height) +
        ",framerate=" + std::to_string(settings_.fps) + "/1 ! videoconvert ! " + encoder + " ! " +
        pay + " ! " + caps + " ! webrtcbin name=webrtc bundle-policy=max-bundle";
    platform::GErrorPtr error;
    pipeline_.reset(gst_parse_launch(description.c_str(), error.Receive()));
    if (error)
      return false;
    src_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src"));
    webrtc_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "webrtc"));
    const rtc::GstElementPtr pay_element(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "pay"));
    if (!src_ || !webrtc_ || !pay_element)
      return false;
    const rtc::GstPadPtr pay_src(gst_element_get_static_pad(pay_element.get(), "src"));
    gst_pad_add_probe(pay_src.get(),
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &PlainPipelinePeer::OnPackets, this, nullptr);
    viewer::GatherOnlyOn(webrtc_.get(), {"127.0.0.1"});
    viewer::DropBusMessages(pipeline_.get());
    g_signal_connect(webrtc_.get(), "on-negotiation-needed", G_CALLBACK(&OnNegotiationNeeded),
                     this);
    g_signal_connect(webrtc_.get(), "on-ice-candidate", G_CALLBACK(&OnIceCandidate), this);
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return false;
    feeder_ = std::thread([this] { Feed(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (feeder_.joinable())
      feeder_.join();
    if (!pipeline_)
      return;
    if (webrtc_)
      g_signal_handlers_disconnect_by_data(webrtc_.get(), this);
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    src_.reset();
    webrtc_.reset();
    pipeline_.reset();
  }

  // Carries the page's answer and candidates to webrtcbin (the caller's loop).
  void Relay() {
    std::string text;
    while (relay_->WaitFromPage(&text, 0)) {
      Json::Value msg;
      if (!platform::ParseJson(text, &msg, nullptr))
        continue;
      if (msg["type"].asString() == "answer") {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(msg["sdp"].asCString(), &sdp);
        // The description takes the parsed message over.
        const rtc::GstSessionDescriptionPtr answer(
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp));
        g_signal_emit_by_name(webrtc_.get(), "set-remote-description", answer.get(), nullptr);
      } else if (msg.isMember("candidate")) {
        g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", msg["label"].asUInt(),
                              msg["candidate"].asCString());
      }
    }
  }

  // (read, sent) of the frames whose last packet left, oldest first.
  std::vector<std::pair<int64_t, int64_t>> FrameTimingsUs() const {
    platform::MutexLock lock(&mutex_);
    return {timings_.begin(), timings_.end()};
  }
  int frames_pushed() const { return frames_pushed_; }

 private:
  static int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Every frame the game publishes, as soon as it does.
  void Feed() {
    FrameBufferView view;
    view.Attach(info_, name_);
    uint32_t last_tick = 0;
    while (!stop_) {
      capture::Store(info_->frame_credit, 5);
      const uint32_t seq = capture::Load(info_->copy_seq);
      std::atomic_ref<uint32_t>(info_->frame_waiters).fetch_add(1);
      if (capture::Load(info_->copy_tick) == last_tick)
        platform::WaitWhileWordIs(&info_->copy_seq, seq, 10);
      std::atomic_ref<uint32_t>(info_->frame_waiters).fetch_sub(1);
      const uint32_t tick = capture::Load(info_->copy_tick);
      if (tick == last_tick)
        continue;
      last_tick = tick;
      FrameBufferView::Frame frame;
      if (!view.GetLatestFrame(&frame))
        continue;
      const int64_t read_us = NowUs();
      const size_t row = size_t{4} * settings_.width;
      const uint32_t pitch = capture::Load(info_->pitch);
      if (pitch < row || uint64_t{pitch} * settings_.height > capture::SlotBytes(frame.slot_unit))
        continue;
      rtc::GstBufferPtr buffer(gst_buffer_new_allocate(nullptr, row * settings_.height, nullptr));
      GstMapInfo map;
      gst_buffer_map(buffer.get(), &map, GST_MAP_WRITE);
      for (int y = 0; y < settings_.height; ++y)
        std::memcpy(map.data + y * row, frame.data + static_cast<size_t>(y) * pitch, row);
      gst_buffer_unmap(buffer.get(), &map);
      const rtc::GstObjectPtr<GstClock> clock(gst_element_get_clock(pipeline_.get()));
      if (!clock)
        continue;
      const GstClockTime pts =
          gst_clock_get_time(clock.get()) - gst_element_get_base_time(pipeline_.get());
      GST_BUFFER_PTS(buffer.get()) = pts;
      {
        platform::MutexLock lock(&mutex_);
        read_at_[pts] = read_us;
        while (read_at_.size() > 256)
          read_at_.erase(read_at_.begin());
      }
      gst_app_src_push_buffer(GST_APP_SRC(src_.get()), buffer.release());  // it takes the buffer
      ++frames_pushed_;
    }
  }

  void OnPacket(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
      return;
    const bool marker = gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    if (!marker)
      return;
    const int64_t now = NowUs();
    platform::MutexLock lock(&mutex_);
    auto it = read_at_.find(GST_BUFFER_PTS(buffer));
    if (it == read_at_.end())
      return;
    timings_.emplace_back(it->second, now);
    read_at_.erase(read_at_.begin(), std::next(it));
    if (timings_.size() > 512)
      timings_.pop_front();
  }

  static GstPadProbeReturn OnPackets(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* peer = static_cast<PlainPipelinePeer*>(self);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; list && i < gst_buffer_list_length(list); ++i)
        peer->OnPacket(gst_buffer_list_get(list, i));
    } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
      peer->OnPacket(buffer);
    }
    return GST_PAD_PROBE_OK;
  }

  static void OnNegotiationNeeded(GstElement* webrtc, gpointer self) {
    const rtc::GstPromisePtr promise(gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto* peer = static_cast<PlainPipelinePeer*>(data);
          const GstStructure* reply = gst_promise_get_reply(p);
          rtc::GstSessionDescriptionPtr offer;
          if (!reply || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                           offer.Receive(), nullptr))
            return;
          g_signal_emit_by_name(peer->webrtc_.get(), "set-local-description", offer.get(), nullptr);
          const platform::GCharPtr text(gst_sdp_message_as_text(offer->sdp));
          peer->relay_->SendToPage(SessionDescriptionMessage("offer", text.get()));
        },
        self, nullptr));
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise.get());
  }

  static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
    auto* peer = static_cast<PlainPipelinePeer*>(self);
    peer->relay_->SendToPage(CandidateMessage("video0", static_cast<int>(mline), candidate));
  }

  capture::CaptureInfo* const info_;
  const std::string name_;
  viewer::SignalingRelay* const relay_;
  const Settings settings_;
  rtc::GstElementPtr pipeline_;
  rtc::GstElementPtr src_;
  rtc::GstElementPtr webrtc_;
  std::thread feeder_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_pushed_{0};
  // The feeder's reading times and the payloader's packets meet here.
  mutable platform::Mutex mutex_;
  std::map<GstClockTime, int64_t> read_at_ RTC_GUARDED_BY(mutex_);
  std::deque<std::pair<int64_t, int64_t>> timings_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vesk::test

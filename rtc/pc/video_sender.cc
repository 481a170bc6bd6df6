#include "rtc/pc/video_sender.h"

#include <sched.h>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "rtc/base/field_trial.h"
#include "rtc/pc/pc_log.h"
#include "rtc/pc/rtp_header_extensions.h"

namespace rtc {
namespace {

// The cores this process may run on (its affinity), at least one.
int AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

constexpr int kMaxFramerate = 60;
constexpr guint64 kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr auto kFeedbackInterval = std::chrono::milliseconds(1000);

// The packets of one transport-wide feedback message, as the engine's RTP
// session hands them upstream ("RTPTWCCPackets": send and arrival times in
// nanoseconds, a lost flag, sizes).
std::vector<PacketResult> TransportFeedbackPackets(const GstStructure* s) {
  std::vector<PacketResult> packets;
  const GValue* list = s ? gst_structure_get_value(s, "packets") : nullptr;
  if (!list)
    return packets;
  // A GValueArray in the engine's versions so far; a list would do as well.
  std::vector<const GValue*> values;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(list, g_value_array_get_type())) {
    const GValueArray* array = static_cast<const GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; array && i < array->n_values; ++i)
      values.push_back(g_value_array_get_nth(const_cast<GValueArray*>(array), i));
  } else if (GST_VALUE_HOLDS_LIST(list)) {
    for (guint i = 0; i < gst_value_list_get_size(list); ++i)
      values.push_back(gst_value_list_get_value(list, i));
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  packets.reserve(values.size());
  for (const GValue* v : values) {
    if (!v || !GST_VALUE_HOLDS_STRUCTURE(v))
      continue;
    const GstStructure* p = gst_value_get_structure(v);
    guint64 local = GST_CLOCK_TIME_NONE, remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    if (!gst_structure_get_uint64(p, "local-ts", &local) || !GST_CLOCK_TIME_IS_VALID(local))
      continue;
    gst_structure_get_uint64(p, "remote-ts", &remote);
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_boolean(p, "lost", &lost);
    PacketResult r;
    r.send_us = static_cast<int64_t>(local / 1000);
    r.arrival_us =
        lost || !GST_CLOCK_TIME_IS_VALID(remote) ? -1 : static_cast<int64_t>(remote / 1000);
    r.bytes = size;
    packets.push_back(r);
  }
  std::stable_sort(
      packets.begin(), packets.end(),
      [](const PacketResult& a, const PacketResult& b) { return a.send_us < b.send_us; });
  return packets;
}

bool HasMarker(GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
    return false;
  const bool marker = gst_rtp_buffer_get_marker(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return marker;
}

GstPadProbeReturn OnPackets(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
  auto* sender = static_cast<VideoSender*>(user_data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    const guint n = list ? gst_buffer_list_length(list) : 0;
    for (guint i = 0; i < n; ++i)
      sender->OnPacketSent(HasMarker(gst_buffer_list_get(list, i)));
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    sender->OnPacketSent(HasMarker(buffer));
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && gst_video_event_is_force_key_unit(event)) {
    static_cast<VideoSender*>(user_data)->RequestKeyFrame();
    return GST_PAD_PROBE_DROP;
  }
  if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM &&
      gst_event_has_name(event, "RTPTWCCPackets")) {
    static_cast<VideoSender*>(user_data)->OnTransportFeedback(
        TransportFeedbackPackets(gst_event_get_structure(event)));
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

VideoSender::VideoSender(GstElement* pipeline,
                         GstElement* placeholder,
                         uint32_t ssrc,
                         int mtu,
                         std::shared_ptr<VideoEncoderFactory> factory,
                         RateController::Bounds bounds,
                         std::shared_ptr<VideoTrack> track,
                         std::shared_ptr<RtcpFeedback> feedback)
    : pipeline_(pipeline),
      placeholder_(placeholder),
      ssrc_(ssrc),
      mtu_(mtu),
      factory_(std::move(factory)),
      track_(std::move(track)),
      feedback_(std::move(feedback)),
      rate_(bounds) {
  if (track_ && track_->GetSource())
    track_->GetSource()->AddSink(this);
}

VideoSender::~VideoSender() {
  Stop();
}

bool VideoSender::Start(const SdpVideoFormat& format, int payload_type, int remote_max_kbps) {
  RTC_DCHECK_RUN_ON(&sequence_);
  MutexLock lock(&mutex_);
  if (started_ || stop_)
    return false;
  const VideoCodecType type = PayloadStringToCodecType(format.name);
  if (type != kVideoCodecH264 && type != kVideoCodecVP8)
    return false;
  GstElementPtr src = MakeElement("appsrc");
  GstElementPtr pay = MakeElement(type == kVideoCodecH264 ? "rtph264pay" : "rtpvp8pay");
  if (!src || !pay)
    return false;
  GstCapsPtr src_caps(gst_caps_from_string(
      type == kVideoCodecH264 ? "video/x-h264,stream-format=byte-stream,alignment=au"
                              : "video/x-vp8"));
  g_object_set(src.get(), "caps", src_caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
               "do-timestamp", TRUE, "block", FALSE, "max-bytes",
               static_cast<guint64>(kMaxQueuedBytes), nullptr);
  g_object_set(pay.get(), "pt", static_cast<guint>(payload_type), "ssrc", static_cast<guint>(ssrc_),
               "mtu", static_cast<guint>(mtu_), nullptr);
  std::vector<GstElementPtr> chain;
  chain.push_back(RefObject(src.get()));
  if (type == kVideoCodecH264) {
    GstElementPtr parse = MakeElement("h264parse");
    GstElementPtr filter = MakeElement("capsfilter");
    if (!parse || !filter)
      return false;
    GstCapsPtr bs(gst_caps_from_string("video/x-h264,stream-format=byte-stream"));
    g_object_set(filter.get(), "caps", bs.get(), nullptr);
    g_object_set(pay.get(), "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay.get()), "aggregate-mode", "zero-latency");
    chain.push_back(std::move(parse));
    chain.push_back(std::move(filter));
  } else {
    gst_util_set_object_arg(G_OBJECT(pay.get()), "picture-id-mode", "15-bit");
  }
  chain.push_back(RefObject(pay.get()));
  for (const GstElementPtr& e : chain)
    gst_bin_add(GST_BIN(pipeline_), e.get());
  bool linked = true;
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    linked = linked && gst_element_link(chain[i].get(), chain[i + 1].get());
  // The placeholder held every offered codec for the offer; now it holds the
  // negotiated one, without the fmtp details the stream itself decides.
  GstCapsPtr rtp_caps(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
      type == kVideoCodecH264 ? "H264" : "VP8", "clock-rate", G_TYPE_INT, 90000, "payload",
      G_TYPE_INT, payload_type, "ssrc", G_TYPE_UINT, ssrc_, nullptr));
  AddVideoHeaderExtensions(gst_caps_get_structure(rtp_caps.get(), 0));
  g_object_set(placeholder_, "caps", rtp_caps.get(), nullptr);
  linked = linked && gst_element_link(pay.get(), placeholder_);
  if (!linked) {
    PcLog("Error: video sender: could not link the " + format.name + " branch");
    return false;
  }
  GstPadPtr pay_src(gst_element_get_static_pad(pay.get(), "src"));
  gst_pad_add_probe(pay_src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, OnUpstreamEvent, this,
                    nullptr);
  gst_pad_add_probe(pay_src.get(),
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    OnPackets, this, nullptr);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    gst_element_sync_state_with_parent(it->get());
  appsrc_ = std::move(src);
  format_ = format;
  rate_.SetRemoteMaxKbps(remote_max_kbps);
  counters_.codec = CodecTypeToPayloadString(type);
  started_ = true;
  key_frame_requested_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void VideoSender::Stop() {
  RTC_DCHECK_RUN_ON(&sequence_);
  {
    MutexLock lock(&mutex_);
    if (stop_ && !thread_.joinable())
      return;
    stop_ = true;
    cv_.NotifyAll();
  }
  if (track_ && track_->GetSource())
    track_->GetSource()->RemoveSink(this);
  if (thread_.joinable())
    thread_.join();
}

bool VideoSender::SetBitrate(const BitrateSettings& settings) {
  RTC_DCHECK_RUN_ON(&sequence_);
  MutexLock lock(&mutex_);
  if (!rate_.SetClientBitrate(settings))
    return false;
  rates_dirty_ = true;
  cv_.NotifyAll();
  return true;
}

void VideoSender::SetDegradationPreference(DegradationPreference preference) {
  RTC_DCHECK_RUN_ON(&sequence_);
  MutexLock lock(&mutex_);
  adaptation_.SetPreference(preference);
  limits_ = adaptation_.limits();
  rates_dirty_ = true;
}

void VideoSender::SetCpuAdaptation(bool enabled) {
  RTC_DCHECK_RUN_ON(&sequence_);
  MutexLock lock(&mutex_);
  adaptation_.SetEnabled(enabled);
  limits_ = adaptation_.limits();
  rates_dirty_ = true;
}

VideoSenderCounters VideoSender::counters() const {
  RTC_DCHECK_RUN_ON(&sequence_);
  MutexLock lock(&mutex_);
  VideoSenderCounters c = counters_;
  c.target_bitrate_bps = rate_.target_bps();
  c.frames_per_second = InputFramesInLastSecondLocked();
  c.frame_timings_us.assign(frame_timings_.begin(), frame_timings_.end());
  return c;
}

double VideoSender::InputFramesInLastSecondLocked() const {
  const int64_t now = TimeMicros();
  return static_cast<double>(std::count_if(input_times_us_.begin(), input_times_us_.end(),
                                           [now](int64_t t) { return now - t <= 1000000; }));
}

double VideoSender::InputFrameRateLocked() const {
  // From the spacing of the frames of the last second, so that the first
  // frames already give the rate (their count would say 1 fps).
  const int64_t now = TimeMicros();
  auto first = std::find_if(input_times_us_.begin(), input_times_us_.end(),
                            [now](int64_t t) { return now - t <= 1000000; });
  const auto n = std::distance(first, input_times_us_.end());
  if (n < 2 || input_times_us_.back() <= *first)
    return kMaxFramerate;
  const double fps = (n - 1) * 1e6 / static_cast<double>(input_times_us_.back() - *first);
  return std::clamp(fps, 1.0, static_cast<double>(kMaxFramerate));
}

void VideoSender::OnFrame(const VideoFrame& frame) {
  if (!frame.video_frame_buffer())
    return;
  if (track_ && !track_->enabled())
    return;
  MutexLock lock(&mutex_);
  if (stop_)
    return;
  ++counters_.frames_in;
  const int64_t now = TimeMicros();
  input_times_us_.push_back(now);
  input_times_us_.erase(std::remove_if(input_times_us_.begin(), input_times_us_.end(),
                                       [now](int64_t t) { return now - t > 1000000; }),
                        input_times_us_.end());
  if (!started_)
    return;  // no codec before the answer
  if (pending_)
    ++counters_.frames_dropped;  // the encoder is busy: the latest frame wins
  adaptation_.OnFrameIn(pending_.has_value());
  pending_ = frame;
  cv_.NotifyAll();
}

void VideoSender::RequestKeyFrame() {
  MutexLock lock(&mutex_);
  key_frame_requested_ = true;
  ++counters_.key_frame_requests;
}

void VideoSender::Run() {
  RTC_DCHECK_RUN_ON(&encoder_sequence_);
  auto next_poll = std::chrono::steady_clock::now() + kFeedbackInterval;
  std::vector<VideoFrameType> types(1);  // reused for every frame
  mutex_.Lock();
  while (!stop_) {
    while (!stop_ && !pending_.has_value()) {
      if (!cv_.WaitUntil(&mutex_, next_poll))
        break;
    }
    if (stop_)
      break;
    if (std::chrono::steady_clock::now() >= next_poll) {
      mutex_.Unlock();
      PollFeedback();
      mutex_.Lock();
      next_poll = std::chrono::steady_clock::now() + kFeedbackInterval;
      continue;
    }
    if (!pending_)
      continue;
    VideoFrame frame = std::move(*pending_);
    pending_.reset();
    bool key = key_frame_requested_;
    key_frame_requested_ = false;
    const bool backlog =
        gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc_.get())) > kMaxQueuedBytes / 2;
    mutex_.Unlock();

    if (backlog) {
      // The engine is not taking what we give: skip and restart with a key frame.
      mutex_.Lock();
      ++counters_.frames_dropped;
      key_frame_requested_ = true;
      continue;
    }
    const int source_width = frame.width();
    const int source_height = frame.height();
    std::optional<VideoFrame> adapted = Adapt(std::move(frame));
    if (!adapted) {
      mutex_.Lock();
      ++counters_.frames_dropped;
      key_frame_requested_ = key_frame_requested_ || key;
      continue;
    }
    frame = std::move(*adapted);
    if (!EnsureEncoder(frame.width(), frame.height())) {
      mutex_.Lock();
      continue;
    }
    {
      MutexLock lock(&mutex_);
      source_width_ = source_width;
      source_height_ = source_height;
    }
    ApplyRates();
    types[0] = key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
    frame.set_timestamp(static_cast<uint32_t>(frame.timestamp_us() * 90 / 1000));
    const int64_t start = TimeMicros();
    encoding_capture_us_ = frame.timestamp_us();
    const int32_t result = encoder_->Encode(frame, &types);
    const int64_t spent = TimeMicros() - start;
    if (result < 0) {
      // Rebuild the stream once or twice (InitEncode again on the next frame,
      // which lets an adapter fall back); give video up when that does not help.
      ++encode_failures_;
      if (encode_failures_ == 1)
        PcLog("Warning: video encoder failed (" + std::to_string(result) + "), initialising again");
      if (encode_failures_ <= 2) {
        had_size_ = false;
      } else {
        PcLog("Error: video encoder keeps failing (" + std::to_string(result) +
              "); no more video on this connection");
        encoder_failed_ = true;
      }
    } else {
      encode_failures_ = 0;
    }
    mutex_.Lock();
    counters_.total_encode_time_s += spent / 1e6;
    if (result < 0)
      key_frame_requested_ = true;
    adaptation_.OnFrameEncoded(spent);
    if (adaptation_.Update(TimeMicros(), InputFrameRateLocked())) {
      const CpuAdaptation::Limits& limits = adaptation_.limits();
      PcLog(std::string(adaptation_.limited() ? "Info: the encoder cannot keep up"
                                              : "Info: the encoder keeps up again") +
            ": picture at " + std::to_string(std::lround(limits.scale * 100)) + " %, " +
            (limits.max_fps > 0
                 ? "at most " + std::to_string(static_cast<int>(limits.max_fps)) + " fps"
                 : "every frame"));
      limits_ = limits;
      rates_dirty_ = true;
    }
  }
  mutex_.Unlock();
  if (encoder_) {
    encoder_->Release();
    encoder_.reset();
  }
}

std::optional<VideoFrame> VideoSender::Adapt(VideoFrame frame) {
  CpuAdaptation::Limits limits;
  {
    MutexLock lock(&mutex_);
    limits = limits_;
  }
  if (limits.max_fps > 0) {
    // Frames closer together than the limit allows wait for a later one; a
    // tenth of slack keeps frames of a source at the limit.
    const int64_t interval_us = static_cast<int64_t>(1e6 / limits.max_fps * 0.9);
    if (last_admitted_us_ >= 0 && frame.timestamp_us() >= last_admitted_us_ &&
        frame.timestamp_us() - last_admitted_us_ < interval_us)
      return std::nullopt;
  }
  last_admitted_us_ = frame.timestamp_us();
  if (limits.scale >= 1.0)
    return frame;
  // Even sides (4:2:0), never below the encoders' smallest picture.
  auto side = [&](int full) { return std::max(16, static_cast<int>(full * limits.scale) & ~1); };
  const int width = side(frame.width());
  const int height = side(frame.height());
  if (!scaled_ || scaled_.use_count() > 1 || scaled_->width() != width ||
      scaled_->height() != height)
    scaled_ = I420Buffer::Create(width, height);
  scaled_->ScaleFrom(*frame.video_frame_buffer());
  VideoFrame out(scaled_, frame.timestamp(), frame.timestamp_us());
  return out;
}

bool VideoSender::EnsureEncoder(int width, int height) {
  if (encoder_failed_)
    return false;
  if (!encoder_) {
    encoder_ = factory_ ? factory_->CreateVideoEncoder(format_) : nullptr;
    if (!encoder_) {
      encoder_failed_ = true;
      PcLog("Error: no video encoder for " + format_.name);
      return false;
    }
    encoder_->RegisterEncodeCompleteCallback(this);
    MutexLock lock(&mutex_);
    counters_.encoder_implementation = encoder_->GetEncoderInfo().implementation_name;
  }
  if (had_size_ && codec_.width == width && codec_.height == height)
    return true;
  VideoCodec codec;
  codec.codecType = PayloadStringToCodecType(format_.name);
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  {
    MutexLock lock(&mutex_);
    codec.minBitrate = static_cast<unsigned>(rate_.min_bps() / 1000);
    codec.maxBitrate = static_cast<unsigned>(rate_.max_bps() / 1000);
    codec.startBitrate = static_cast<unsigned>(rate_.target_bps() / 1000);
  }
  codec.maxFramerate = kMaxFramerate;
  codec.qpMax = codec.codecType == kVideoCodecVP8 ? 56 : 51;
  codec.numberOfSimulcastStreams = 1;
  SimulcastStream& s = codec.simulcastStream[0];
  s.width = width;
  s.height = height;
  s.maxFramerate = kMaxFramerate;
  s.numberOfTemporalLayers = 1;
  s.maxBitrate = codec.maxBitrate;
  s.targetBitrate = codec.startBitrate;
  s.minBitrate = codec.minBitrate;
  s.qpMax = codec.qpMax;
  codec.H264()->keyFrameInterval = 3000;
  codec.H264()->frameDroppingOn = true;
  codec.VP8()->keyFrameInterval = 3000;
  codec.VP8()->frameDroppingOn = true;
  codec.VP8()->automaticResizeOn = !field_trial::IsEnabled("WebRTC-Video-DisableAutomaticResize");
  codec.VP8()->denoisingOn = false;
  // The software encoders share the cores this process may run on among
  // themselves (EncoderThreadBudget).
  const int cores = AvailableCores();
  VideoEncoder::Settings settings(VideoEncoder::Capabilities(false), cores,
                                  static_cast<size_t>(mtu_));
  const int32_t result = encoder_->InitEncode(&codec, settings);
  if (result != WEBRTC_VIDEO_CODEC_OK) {
    PcLog("Error: video encoder InitEncode failed (" + std::to_string(result) + ") for " +
          std::to_string(width) + "x" + std::to_string(height));
    encoder_failed_ = result < 0;
    return false;
  }
  had_size_ = true;
  codec_ = codec;
  MutexLock lock(&mutex_);
  encoder_width_ = codec.width;
  encoder_height_ = codec.height;
  rates_dirty_ = true;
  key_frame_requested_ = false;  // a new stream starts with a key frame anyway
  counters_.encoder_implementation = encoder_->GetEncoderInfo().implementation_name;
  return true;
}

void VideoSender::ApplyRates() {
  uint32_t target;
  double fps;
  {
    MutexLock lock(&mutex_);
    fps = InputFrameRateLocked();
    if (limits_.max_fps > 0)
      fps = std::min(fps, limits_.max_fps);
    // The encoder divides the rate among the frames it expects: tell it when
    // the frame rate moves by a tenth.
    if (!rates_dirty_ && std::abs(fps - applied_fps_) <= applied_fps_ * 0.1)
      return;
    rates_dirty_ = false;
    applied_fps_ = fps;
    target = static_cast<uint32_t>(rate_.target_bps());
  }
  SimulcastRateAllocator allocator(codec_);
  encoder_->SetRates(RateControlParameters(
      allocator.Allocate(VideoBitrateAllocationParameters(target, fps)), fps));
}

void VideoSender::OnTransportFeedback(const std::vector<PacketResult>& packets) {
  if (packets.empty())
    return;
  MutexLock lock(&mutex_);
  const int before = rate_.target_bps();
  if (rate_.OnTransportFeedback(packets, TimeMicros() / 1000) != before)
    rates_dirty_ = true;
  ++counters_.transport_feedback_messages;
}

void VideoSender::PollFeedback() {
  auto report = feedback_ ? feedback_->Get(ssrc_) : std::nullopt;
  if (!report || report->count == feedback_seen_)
    return;  // nothing new from the viewer
  feedback_seen_ = report->count;
  const int64_t now_ms = TimeMicros() / 1000;
  const int64_t remb = feedback_->RembBps(3000000);
  {
    MutexLock lock(&mutex_);
    // What the encoder sent since the last report.
    int64_t sent_bps = 0;
    if (last_sent_ms_ >= 0 && now_ms > last_sent_ms_)
      sent_bps = static_cast<int64_t>((counters_.bytes_encoded - last_sent_bytes_) * 8 * 1000 /
                                      static_cast<uint64_t>(now_ms - last_sent_ms_));
    last_sent_ms_ = now_ms;
    last_sent_bytes_ = counters_.bytes_encoded;
    const int before = rate_.target_bps();
    if (rate_.OnFeedback(report->fraction_lost, report->rtt_ms, remb, now_ms, sent_bps) != before)
      rates_dirty_ = true;
  }
  if (encoder_) {
    encoder_->OnPacketLossRateUpdate(static_cast<float>(report->fraction_lost));
    if (report->rtt_ms >= 0)
      encoder_->OnRttUpdate(static_cast<int64_t>(report->rtt_ms));
  }
}

void VideoSender::OnPacketSent(bool last) {
  if (!last)
    return;
  const int64_t now = TimeMicros();
  MutexLock lock(&mutex_);
  if (frames_in_payloader_.empty())
    return;
  frame_timings_.emplace_back(frames_in_payloader_.front(), now);
  frames_in_payloader_.pop_front();
  if (frame_timings_.size() > 512)
    frame_timings_.pop_front();
}

void VideoSender::OnDroppedFrame(DropReason) {
  MutexLock lock(&mutex_);
  ++counters_.frames_dropped;
}

EncodedImageCallback::Result VideoSender::OnEncodedImage(const EncodedImage& image,
                                                         const CodecSpecificInfo*) {
  RTC_DCHECK_RUN_ON(&encoder_sequence_);
  const bool key = image._frameType == VideoFrameType::kVideoFrameKey;
  GstBufferPtr buffer(gst_buffer_new_memdup(image.data(), image.size()));
  if (!key)
    GST_BUFFER_FLAG_SET(buffer.get(), GST_BUFFER_FLAG_DELTA_UNIT);
  {
    MutexLock lock(&mutex_);
    ++counters_.frames_encoded;
    if (key)
      ++counters_.key_frames_encoded;
    counters_.bytes_encoded += image.size();
    // The encoder may send fewer pixels than it is given (a hardware encoder's
    // bitrate ladder): that is a bandwidth limitation, and each change of the
    // sent size for an unchanged input counts as a limitation resolution change.
    const int w = static_cast<int>(image._encodedWidth);
    const int h = static_cast<int>(image._encodedHeight);
    const bool same_source =
        source_width_ == last_source_width_ && source_height_ == last_source_height_;
    if (counters_.frames_encoded > 1 && same_source &&
        (w != counters_.frame_width || h != counters_.frame_height))
      ++counters_.resolution_changes;
    last_source_width_ = source_width_;
    last_source_height_ = source_height_;
    counters_.frame_width = w;
    counters_.frame_height = h;
    counters_.quality_limitation_reason = adaptation_.limited()                       ? "cpu"
                                          : w < encoder_width_ || h < encoder_height_ ? "bandwidth"
                                                                                      : "none";
    frames_in_payloader_.push_back(encoding_capture_us_);
    if (frames_in_payloader_.size() > 64)
      frames_in_payloader_.pop_front();  // frames the chain did not pass on
  }
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer.release());  // takes the buffer
  return Result(Result::OK);
}

}  // namespace rtc

#include "rtc/pc/software_encoder.h"

#include <atomic>
#include <string>

#include "rtc/pc/pc_log.h"

namespace rtc {

int32_t SoftwareEncoder::AcceptSettings(const VideoCodec* codec, VideoCodecType type) {
  if (!codec || codec->codecType != type || codec->width < 16 || codec->height < 16 ||
      codec->maxFramerate == 0)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  if (codec->maxBitrate > 0 && codec->startBitrate > codec->maxBitrate)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  codec_ = *codec;
  key_frame_pending_ = true;
  paused_ = false;
  return WEBRTC_VIDEO_CODEC_OK;
}

int32_t SoftwareEncoder::PrepareInput(const VideoFrame& frame,
                                      const std::vector<VideoFrameType>* types,
                                      const I420Buffer** input,
                                      bool* key) {
  if (!initialized() || !callback_)
    return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  const auto& buffer = frame.video_frame_buffer();
  if (!buffer)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  if (paused_)
    return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
  *input = buffer.get();
  if (buffer->width() != codec_.width || buffer->height() != codec_.height) {
    if (!scaled_ || scaled_->width() != codec_.width || scaled_->height() != codec_.height)
      scaled_ = I420Buffer::Create(codec_.width, codec_.height);
    scaled_->ScaleFrom(*buffer);
    *input = scaled_.get();
  }
  *key = key_frame_pending_;
  if (types)
    for (auto t : *types)
      *key = *key || t == VideoFrameType::kVideoFrameKey;
  return WEBRTC_VIDEO_CODEC_OK;
}

namespace {
std::atomic<int> g_encoder_threads{0};
std::atomic<int64_t> g_struggling_us{-1};
std::atomic<int64_t> g_calm_wait_us{-1};
}  // namespace

void SoftwareEncoder::SetStrugglingEncodeUsForTesting(int64_t us) {
  g_struggling_us = us;
}

void SoftwareEncoder::SetCalmWaitUsForTesting(int64_t us) {
  g_calm_wait_us = us;
}

int EncoderThreadBudget::Take(int width, int height, int cores) {
  int in_use = g_encoder_threads.load();
  for (;;) {
    int threads = 1;
    if (width * height > 640 * 480) {
      for (int t = EncoderThreadBudget::kMostThreads; t > 1 && threads == 1; --t)
        if ((in_use + t) * 2 <= cores)
          threads = t;
    }
    if (g_encoder_threads.compare_exchange_weak(in_use, in_use + threads))
      return threads;
  }
}

void EncoderThreadBudget::Give(int threads) {
  g_encoder_threads.fetch_sub(threads);
}

int EncoderThreadBudget::in_use() {
  return g_encoder_threads.load();
}

int SoftwareEncoder::TakeThreads(const Settings& settings) {
  GiveThreads();
  settings_ = settings;
  window_us_ = 0;
  window_frames_ = 0;
  // No cores to spare makes it one.
  threads_ = EncoderThreadBudget::Take(codec_.width, codec_.height,
                                       one_thread_ ? 0 : settings.number_of_cores);
  return threads_;
}

void SoftwareEncoder::NoteEncodeTime(int64_t us) {
  if (threads_ < 2 && !one_thread_)
    return;
  window_us_ += us;
  if (++window_frames_ < kStruggleFrames)
    return;
  const int64_t average = window_us_ / window_frames_;
  window_us_ = 0;
  window_frames_ = 0;
  const int64_t now = TimeMicros();
  if (one_thread_) {
    // One thread after a slow stretch: is the machine calm again?
    const double fps = rates_ ? rates_->framerate_fps : codec_.maxFramerate;
    const int64_t interval = fps >= 1 ? static_cast<int64_t>(1e6 / fps) : 1000000;
    if (average > interval) {
      calm_since_us_ = now;  // not keeping up even so: the minute starts again
      return;
    }
    const int64_t wait = g_calm_wait_us.load() >= 0 ? g_calm_wait_us.load() : calm_wait_us_;
    if (now - calm_since_us_ < wait)
      return;
    PcLog("Info: video encoder calm for " + std::to_string(wait / 1000000) +
          " s on one thread; trying its threads again");
    one_thread_ = false;
    retried_ = true;
    restart_ = true;
    return;
  }
  const int64_t struggling = g_struggling_us.load();
  if (average <= (struggling >= 0 ? struggling : kStrugglingEncodeUs))
    return;
  PcLog("Warning: video encoder took " + std::to_string(average / 1000) + " ms a frame with " +
        std::to_string(threads_) + " threads; going on with one");
  if (retried_)
    calm_wait_us_ = std::min(2 * calm_wait_us_, kLongestCalmWaitUs);
  one_thread_ = true;
  restart_ = true;
  calm_since_us_ = now;
}

int32_t SoftwareEncoder::RestartIfStruggling() {
  if (!restart_)
    return WEBRTC_VIDEO_CODEC_OK;
  restart_ = false;
  const VideoCodec codec = codec_;
  const std::optional<RateControlParameters> rates = rates_;
  if (int32_t r = InitEncode(&codec, settings_); r != WEBRTC_VIDEO_CODEC_OK)
    return r;
  if (rates)
    SetRates(*rates);
  return WEBRTC_VIDEO_CODEC_OK;
}

void SoftwareEncoder::GiveThreads() {
  if (threads_ > 0)
    EncoderThreadBudget::Give(threads_);
  threads_ = 0;
}

bool SoftwareEncoder::AcceptRates(const RateControlParameters& parameters) {
  if (!initialized() || parameters.framerate_fps < 1.0)
    return false;
  rates_ = parameters;
  if (parameters.bitrate.get_sum_bps() == 0) {
    paused_ = true;
    return false;
  }
  if (paused_)
    key_frame_pending_ = true;  // resume with a key frame
  paused_ = false;
  return true;
}

void SoftwareEncoder::Deliver(const VideoFrame& frame, bool key, VideoCodecType type) {
  if (key)
    key_frame_pending_ = false;
  image_._encodedWidth = codec_.width;
  image_._encodedHeight = codec_.height;
  image_.SetTimestamp(frame.timestamp());
  image_.capture_time_ms_ = frame.render_time_ms();
  image_._frameType = key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
  image_.content_type_ = codec_.mode;
  CodecSpecificInfo specific;
  specific.codecType = type;
  specific.codecSpecific.H264.packetization_mode = 1;
  specific.codecSpecific.H264.idr_frame = key && type == kVideoCodecH264;
  specific.codecSpecific.VP8.keyIdx = -1;
  callback_->OnEncodedImage(image_, &specific);
}

}  // namespace rtc

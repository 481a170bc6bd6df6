#include "rtc/pc/audio_sender.h"

#include <gst/app/gstappsrc.h>

#include <cstring>

namespace rtc {

AudioSender::AudioSender(GstElementPtr src, std::shared_ptr<AudioTrack> track)
    : src_(std::move(src)), track_(std::move(track)) {
  track_->GetSource()->AddSink(this);
}

void AudioSender::Stop() {
  if (track_)
    track_->GetSource()->RemoveSink(this);
  MutexLock lock(&mutex_);
  src_.reset();
}

void AudioSender::OnData(const int16_t* data, int rate, size_t channels, size_t frames) {
  if (!data || rate < 8000 || rate > 192000 || channels < 1 || channels > 2 || frames == 0 ||
      frames > static_cast<size_t>(rate))
    return;
  MutexLock lock(&mutex_);
  if (!src_)
    return;
  if (rate != rate_ || static_cast<int>(channels) != channels_) {
    GstCapsPtr caps(gst_caps_new_simple(
        "audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
        "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, static_cast<int>(channels), nullptr));
    gst_app_src_set_caps(GST_APP_SRC(src_.get()), caps.get());
    rate_ = rate;
    channels_ = static_cast<int>(channels);
  }
  const size_t bytes = frames * channels * sizeof(int16_t);
  GstBufferPtr buffer(gst_buffer_new_allocate(nullptr, bytes, nullptr));
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer.get(), &map, GST_MAP_WRITE))
    return;
  if (track_->enabled())
    memcpy(map.data, data, bytes);
  else
    memset(map.data, 0, bytes);
  gst_buffer_unmap(buffer.get(), &map);
  GST_BUFFER_DURATION(buffer.get()) = gst_util_uint64_scale(frames, GST_SECOND, rate);
  gst_app_src_push_buffer(GST_APP_SRC(src_.get()), buffer.release());  // takes the buffer
}

}  // namespace rtc

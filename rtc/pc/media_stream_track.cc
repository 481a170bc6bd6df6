#include "rtc/pc/media_stream_track.h"

#include <algorithm>

namespace rtc {

void VideoTrackSource::OnFrame(const VideoFrame& frame) {
  MutexLock lock(&mutex_);
  for (VideoSinkInterface* sink : sinks_)
    sink->OnFrame(frame);
}

void VideoTrackSource::OnFrame(std::shared_ptr<I420Buffer> buffer) {
  const int64_t now = TimeMicros();
  OnFrame(VideoFrame(std::move(buffer), static_cast<uint32_t>(now * 90 / 1000), now));
}

void VideoTrackSource::AddSink(VideoSinkInterface* sink) {
  MutexLock lock(&mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end())
    sinks_.push_back(sink);
}

void VideoTrackSource::RemoveSink(VideoSinkInterface* sink) {
  MutexLock lock(&mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

void AudioSource::OnData(const int16_t* audio_data,
                         int sample_rate,
                         size_t number_of_channels,
                         size_t number_of_frames) {
  MutexLock lock(&mutex_);
  for (AudioSinkInterface* sink : sinks_)
    sink->OnData(audio_data, sample_rate, number_of_channels, number_of_frames);
}

void AudioSource::AddSink(AudioSinkInterface* sink) {
  MutexLock lock(&mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end())
    sinks_.push_back(sink);
}

void AudioSource::RemoveSink(AudioSinkInterface* sink) {
  MutexLock lock(&mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

}  // namespace rtc

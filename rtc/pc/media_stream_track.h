#pragma once

// Media the caller sends: the sources it pushes frames or PCM into (any
// thread), the sinks a sender attaches to them, and the tracks that name them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/video_frame.h"

namespace rtc {

// Receives raw frames; implemented by the video sender.
class VideoSinkInterface {
 public:
  virtual ~VideoSinkInterface() = default;
  virtual void OnFrame(const VideoFrame& frame) = 0;
};

// The caller pushes I420 frames here (any thread). Subclass it to own what
// produces the frames.
class VideoTrackSource {
 public:
  virtual ~VideoTrackSource() = default;
  void OnFrame(const VideoFrame& frame);
  // Convenience: wraps `buffer` with the current time.
  void OnFrame(std::shared_ptr<I420Buffer> buffer);
  void AddSink(VideoSinkInterface* sink);
  void RemoveSink(VideoSinkInterface* sink);
  virtual bool is_screencast() const { return false; }

 private:
  Mutex mutex_;
  std::vector<VideoSinkInterface*> sinks_ RTC_GUARDED_BY(mutex_);
};

class AudioSinkInterface {
 public:
  virtual ~AudioSinkInterface() = default;
  virtual void OnData(const int16_t* audio_data,
                      int sample_rate,
                      size_t number_of_channels,
                      size_t number_of_frames) = 0;
};

// How the sender processes a source's audio before it is encoded; an option
// left unset is not applied.
struct AudioOptions {
  std::optional<bool> echo_cancellation;
  std::optional<bool> auto_gain_control;
  std::optional<bool> noise_suppression;
  std::optional<bool> highpass_filter;
  // True when any processing is asked for.
  bool any() const {
    return echo_cancellation.value_or(false) || auto_gain_control.value_or(false) ||
           noise_suppression.value_or(false) || highpass_filter.value_or(false);
  }
};

// The caller pushes interleaved 16-bit PCM here (any thread; 48 kHz or any
// other rate, 1 or 2 channels).
class AudioSource {
 public:
  AudioSource() = default;
  explicit AudioSource(const AudioOptions& options) : options_(options) {}
  virtual ~AudioSource() = default;
  // What the sender does with the audio; fixed at construction.
  const AudioOptions& options() const { return options_; }
  void OnData(const int16_t* audio_data,
              int sample_rate,
              size_t number_of_channels,
              size_t number_of_frames);
  void AddSink(AudioSinkInterface* sink);
  void RemoveSink(AudioSinkInterface* sink);

 private:
  const AudioOptions options_{};
  Mutex mutex_;
  std::vector<AudioSinkInterface*> sinks_ RTC_GUARDED_BY(mutex_);
};

class MediaStreamTrack {
 public:
  static constexpr const char* kAudioKind = "audio";
  static constexpr const char* kVideoKind = "video";
  MediaStreamTrack(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
  virtual ~MediaStreamTrack() = default;
  const std::string& kind() const { return kind_; }
  const std::string& id() const { return id_; }
  bool enabled() const { return enabled_; }
  // A disabled audio track sends silence; a disabled video track sends no new frames.
  bool set_enabled(bool enable) {
    enabled_ = enable;
    return true;
  }

 private:
  std::string kind_;
  std::string id_;
  std::atomic<bool> enabled_{true};
};

class VideoTrack : public MediaStreamTrack {
 public:
  VideoTrack(std::string id, std::shared_ptr<VideoTrackSource> source)
      : MediaStreamTrack(kVideoKind, std::move(id)), source_(std::move(source)) {}
  const std::shared_ptr<VideoTrackSource>& GetSource() const { return source_; }

 private:
  std::shared_ptr<VideoTrackSource> source_;
};

class AudioTrack : public MediaStreamTrack {
 public:
  AudioTrack(std::string id, std::shared_ptr<AudioSource> source)
      : MediaStreamTrack(kAudioKind, std::move(id)), source_(std::move(source)) {}
  const std::shared_ptr<AudioSource>& GetSource() const { return source_; }

 private:
  std::shared_ptr<AudioSource> source_;
};

}  // namespace rtc

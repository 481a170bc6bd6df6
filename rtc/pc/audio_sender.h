#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/gst_ptr.h"
#include "rtc/pc/media_stream_track.h"

namespace rtc {

// PCM from the source into appsrc → audioconvert → audioresample → opusenc →
// rtpopuspay → webrtcbin. Pushes never block: a full queue drops its oldest data.
class AudioSender : public AudioSinkInterface {
 public:
  AudioSender(GstElementPtr src, std::shared_ptr<AudioTrack> track);
  ~AudioSender() override { Stop(); }
  void Stop();
  void OnData(const int16_t* data, int rate, size_t channels, size_t frames) override;

 private:
  Mutex mutex_;
  GstElementPtr src_ RTC_GUARDED_BY(mutex_);
  const std::shared_ptr<AudioTrack> track_;
  int rate_ RTC_GUARDED_BY(mutex_) = 0;
  int channels_ RTC_GUARDED_BY(mutex_) = 0;
};

}  // namespace rtc

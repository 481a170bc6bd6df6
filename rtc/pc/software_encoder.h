#pragma once

// What the software encoders share: the checks of their settings, the input
// scaled to the configured size, the key-frame decision, pausing on a zero
// bitrate (with a key frame on resume) and the delivery of the encoded frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rtc/pc/video_encoder.h"

namespace rtc {

// Threads for the encoding libraries, shared by every software encoder of
// the process. A picture above 640 x 480 gets up to three (a busy 720p frame
// at 4.6 Mbit/s takes about 10 ms on one core, 7.5 ms on two and 6 ms on
// three, which is most of the delay from the game's present to the packet)
// while the encoders' threads stay within half the machine's cores; any
// other gets one. The libraries' threads wait for each other by spinning:
// with two threads each, four 720p rooms on four cores fell to a third of
// their frame rate, while one thread each held 30 fps.
class EncoderThreadBudget {
 public:
  // Threads for one encoder of `width` x `height` on `cores` cores, held
  // until Give.
  static int Take(int width, int height, int cores);
  static void Give(int threads);
  static int in_use();
  static constexpr int kMostThreads = 3;
};

class SoftwareEncoder : public VideoEncoder {
 public:
  int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

 protected:
  virtual bool initialized() const = 0;

  // WEBRTC_VIDEO_CODEC_OK when `codec` is usable for `type`; keeps a copy.
  int32_t AcceptSettings(const VideoCodec* codec, VideoCodecType type);
  // OK with `*input` (scaled when needed) and `*key`, or the code to return.
  int32_t PrepareInput(const VideoFrame& frame,
                       const std::vector<VideoFrameType>* types,
                       const I420Buffer** input,
                       bool* key);
  // False when the rates are not to be applied (frame rate below 1, or a
  // zero bitrate, which pauses the encoder until the next non-zero one).
  bool AcceptRates(const RateControlParameters& parameters);
  // Fills the reused image with the bytes already appended and hands it on.
  void Deliver(const VideoFrame& frame, bool key, VideoCodecType type);
  void RequestKeyFrame() { key_frame_pending_ = true; }
  // The threads of this encoder's library (EncoderThreadBudget): taken in
  // InitEncode, given back in Release.
  int TakeThreads(const Settings& settings);
  void GiveThreads();
  // The wall time of one encode by the library. Threads that average
  // more than kStrugglingEncodeUs a frame over kStruggleFrames frames spin
  // against a busy machine (a game, other rooms): the encoder goes on with
  // one thread, and the next RestartIfStruggling initialises the library
  // again with it, at the last rates (its next frame is a key frame). A
  // slow stretch passes: after a calm minute on one thread (every window of
  // kStruggleFrames frames encoded within the frame interval) the threads
  // are tried again; threads that struggle again wait twice as long for
  // their next try, up to kLongestCalmWaitUs.
  void NoteEncodeTime(int64_t us);
  // First thing in Encode: WEBRTC_VIDEO_CODEC_OK, or InitEncode's failure.
  int32_t RestartIfStruggling();
  static constexpr int64_t kStrugglingEncodeUs = 20000;
  static constexpr int kStruggleFrames = 30;
  static constexpr int64_t kCalmWaitUs = 60000000;
  static constexpr int64_t kLongestCalmWaitUs = 16 * kCalmWaitUs;

 public:
  // Tests: the average that counts as struggling (< 0: the default), and
  // the calm time before the threads are tried again (< 0: the default).
  static void SetStrugglingEncodeUsForTesting(int64_t us);
  static void SetCalmWaitUsForTesting(int64_t us);

  EncodedImageCallback* callback_ = nullptr;
  VideoCodec codec_;
  EncodedImage image_;

 private:
  std::shared_ptr<I420Buffer> scaled_;
  bool key_frame_pending_ = true;
  bool paused_ = false;
  int threads_ = 0;
  bool one_thread_ = false;  // threads struggled: one until a calm wait has passed
  bool restart_ = false;
  bool retried_ = false;       // the threads run again after a calm wait
  int64_t calm_since_us_ = 0;  // one thread kept up since then
  int64_t calm_wait_us_ = kCalmWaitUs;
  Settings settings_{Capabilities(false), 1, 1200};
  std::optional<RateControlParameters> rates_;
  int64_t window_us_ = 0;
  int window_frames_ = 0;
};

}  // namespace rtc

#pragma once

// Test helpers: a signaling-thread pump and synthetic media sources.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/test_support/wait.h"
#include "rtc/base/thread.h"
#include "rtc/pc/peer_connection_interface.h"

namespace rtc::test {

// Runs the calling thread's loop until `done` or `limit` (by default the
// bound on a hang).
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = vesk::test::kHangBound) {
  Thread* thread = Thread::Current();
  return vesk::test::WaitUntil(done, limit, [thread] { thread->ProcessMessages(10); });
}

// A frame of `width` × `height` with a bar that moves with `n`.
inline std::shared_ptr<I420Buffer> MakeTestFrame(int width, int height, int n) {
  auto buffer = I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      buffer->MutableDataY()[y * buffer->StrideY() + x] =
          static_cast<uint8_t>(((x + n * 4) % width) < width / 8 ? 235 : (x + y) & 0x7f);
  for (int i = 0; i < buffer->StrideU() * buffer->ChromaHeight(); ++i) {
    buffer->MutableDataU()[i] = static_cast<uint8_t>(128 + (n & 31));
    buffer->MutableDataV()[i] = 128;
  }
  return buffer;
}

// Encoder settings for tests and benchmarks: one stream, realtime.
inline VideoCodec MakeTestCodec(VideoCodecType type,
                                int width,
                                int height,
                                unsigned start_kbps,
                                unsigned max_kbps,
                                uint32_t max_fps) {
  VideoCodec codec;
  codec.codecType = type;
  codec.width = static_cast<uint16_t>(width);
  codec.height = static_cast<uint16_t>(height);
  codec.startBitrate = start_kbps;
  codec.minBitrate = 30;
  codec.maxBitrate = max_kbps;
  codec.maxFramerate = max_fps;
  codec.qpMax = 56;
  codec.numberOfSimulcastStreams = 1;
  return codec;
}

// Feeds a video source at ~30 fps and an audio source with 10 ms of stereo
// sine at `audio_rate` (peak `amplitude`) on a thread of its own, until
// destroyed.
class SyntheticMedia {
 public:
  SyntheticMedia(std::shared_ptr<VideoTrackSource> video,
                 std::shared_ptr<AudioSource> audio,
                 int width,
                 int height,
                 int audio_rate = 48000,
                 int amplitude = 8000)
      : video_(std::move(video)),
        audio_(std::move(audio)),
        width_(width),
        height_(height),
        audio_rate_(audio_rate),
        amplitude_(amplitude) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SyntheticMedia() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  void set_size(int width, int height) {
    width_ = width;
    height_ = height;
  }
  int frames() const { return frames_; }

 private:
  void Run() {
    const int frames = audio_rate_ / 100;
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
    int tick = 0;
    double phase = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      if (audio_) {
        for (int i = 0; i < frames; ++i) {
          int16_t v = static_cast<int16_t>(amplitude_ * __builtin_sin(phase));
          phase += 2 * 3.14159265 * 440 / audio_rate_;
          pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        audio_->OnData(pcm.data(), audio_rate_, 2, static_cast<size_t>(frames));
      }
      if (video_ && tick % 3 == 0) {
        video_->OnFrame(MakeTestFrame(width_, height_, frames_));
        ++frames_;
      }
      ++tick;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
  std::shared_ptr<VideoTrackSource> video_;
  std::shared_ptr<AudioSource> audio_;
  std::atomic<int> width_;
  std::atomic<int> height_;
  const int audio_rate_;
  const int amplitude_;
  std::atomic<int> frames_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rtc::test

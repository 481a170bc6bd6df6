#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/media/audio_ring_view.h"
#include "rtc/base/sequence_checker.h"
#include "rtc/base/thread_annotations.h"
#include "rtc/pc/media_stream_track.h"

struct SRC_STATE_tag;

namespace vesk {

namespace capture {
struct CaptureInfo;
}

// Source of a Conductor's audio track: on every frame-pump pass (while the
// viewer has audio on) it reads the packets the capture module wrote into the
// game's audio ring, resamples them to 44.1 kHz stereo (each channel on its
// own) and hands them to the track's sinks in 441-frame (10 ms) chunks.
//
// Everything in the ring is written by the game and is checked before use; a
// bad packet is logged with its error number and the backlog up to the
// writer's offset is dropped.
class VeskAudioSource : public rtc::AudioSource {
 public:
  static constexpr int kOutputRate = 44100;
  static constexpr int kOutputChannels = 2;
  static constexpr int kChunkFrames = 441;

  // |capture_info| is the game's control block (not owned; read for the game
  // family); |options| say how the sender processes the audio.
  explicit VeskAudioSource(const capture::CaptureInfo* capture_info,
                           const rtc::AudioOptions& options = {});
  ~VeskAudioSource() override;
  VeskAudioSource(const VeskAudioSource&) = delete;
  VeskAudioSource& operator=(const VeskAudioSource&) = delete;

  // Names set by the Conductor: the control-block name and the ring name.
  void SetNames(std::string_view capture_info_name, std::string_view ring_name);
  void SetStatus(uint32_t status) { status_ = status; }
  uint32_t status() const { return status_; }
  void CloseRing() { ring_.Close(); }

  // False when the ring cannot be opened; true otherwise. Conductor thread.
  bool ReceiveFrame();

  // Reads from a ring already in memory (header and data). Used by
  // ReceiveFrame and by tests.
  bool ReadRing(uint8_t* ring);

 private:
  // Converts one validated packet to float stereo and feeds the resampler;
  // returns 0 or an error number.
  int ConsumePacket(int channels,
                    int rate,
                    int bytes_per_sample,
                    int frames,
                    const uint8_t* samples) RTC_REQUIRES(sequence_);
  void Deliver() RTC_REQUIRES(sequence_);
  // Packets the writer may add: 100, or fewer when packets of the size seen
  // last would fill more than half the ring (a stalled reader is never lapped).
  int32_t CreditGrant() const RTC_REQUIRES(sequence_);
  bool ResetResampler(int rate) RTC_REQUIRES(sequence_);

  const capture::CaptureInfo* const capture_info_;
  // Set by the Conductor before the first pass.
  std::string capture_info_name_;
  uint32_t status_ = 0;
  AudioRingView ring_;

  // The Conductor's thread.
  rtc::SequenceChecker sequence_;
  uint32_t last_tick_ RTC_GUARDED_BY(sequence_) = 0;
  uint32_t read_offset_ RTC_GUARDED_BY(sequence_) = 0;
  uint32_t last_packet_bytes_ RTC_GUARDED_BY(sequence_) = 0;

  // Working buffers; they only grow.
  std::vector<uint8_t> samples_ RTC_GUARDED_BY(sequence_);
  std::vector<float> stereo_ RTC_GUARDED_BY(sequence_);
  std::vector<float> resampled_ RTC_GUARDED_BY(sequence_);
  // Interleaved stereo, waiting for a full chunk.
  std::vector<float> fifo_ RTC_GUARDED_BY(sequence_);
  std::vector<int16_t> output_ RTC_GUARDED_BY(sequence_);

  SRC_STATE_tag* resampler_ RTC_GUARDED_BY(sequence_) = nullptr;
  int resampler_rate_ RTC_GUARDED_BY(sequence_) = 0;
  bool primed_ RTC_GUARDED_BY(sequence_) = false;
};

}  // namespace vesk

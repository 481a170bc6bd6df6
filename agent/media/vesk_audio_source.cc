#include "agent/media/vesk_audio_source.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/common/capture_layout.h"
#include "common/src/game_key.h"
#include "common/src/logger.h"

namespace vesk {

namespace {

using capture::kMaxHeaderRest;
constexpr uint32_t kRingData = capture::kAudioRingDataSize;
constexpr uint32_t kFreshMs = 500;
constexpr int32_t kFullCredit = capture::kAudioCreditRefill;
// Credit is granted in packets; keep what the writer may add within half the
// ring so that a stalled reader is never lapped by large packets.
constexpr uint32_t kCreditBytes = kRingData / 2;

// Error numbers of the log line "Error: VeskAudioSource::ReceiveFrame: <n>".
enum PacketError : int {
  kShortWrapped = 24,
  kShort = 53,
  kBadHeaderLength = 64,
  kBadFormatSize = 65,
  kBadChannels = 66,
  kBadSampleSize = 67,
  kBadFrameCount = 68,
  kBadRate = 69,
  kResampleFailed = 70,
  kSamplesTooLong = 122,
};

uint32_t Distance(uint32_t from, uint32_t to) {
  return (to - from) & (kRingData - 1);
}

float Clamp(float x) {
  if (!std::isfinite(x))
    return 0.0f;
  return std::clamp(x, -1.0f, 1.0f);
}

int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One sample of channel |c| of frame |f| as a float in -1 ... 1.
enum class SampleKind { kFloat32, kPcm16, kPcm24, kTopOf32 };

float SampleAt(const uint8_t* frame, int c, SampleKind kind) {
  switch (kind) {
    case SampleKind::kFloat32: {
      float f;
      std::memcpy(&f, frame + 4 * c, 4);
      return Clamp(f);
    }
    case SampleKind::kPcm16: {
      int16_t s;
      std::memcpy(&s, frame + 2 * c, 2);
      return Clamp(s * (1.0f / 32768.0f));
    }
    case SampleKind::kPcm24: {
      const uint8_t* p = frame + 3 * c;
      int32_t s = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 |
                                       static_cast<uint32_t>(p[1]) << 16 |
                                       static_cast<uint32_t>(p[2]) << 24) >>
                  8;
      return Clamp(s * (1.0f / 8388608.0f));
    }
    case SampleKind::kTopOf32: {
      int32_t s;
      std::memcpy(&s, frame + 4 * c, 4);
      return Clamp((s >> 8) * (1.0f / 8388608.0f));
    }
  }
  return 0.0f;
}

}  // namespace

VeskAudioSource::VeskAudioSource(const capture::CaptureInfo* capture_info,
                                 const rtc::AudioOptions& options)
    : rtc::AudioSource(options),
      capture_info_(capture_info),
      output_(kChunkFrames * kOutputChannels) {}

VeskAudioSource::~VeskAudioSource() {
  if (resampler_)
    src_delete(resampler_);
}

void VeskAudioSource::SetNames(std::string_view capture_info_name, std::string_view ring_name) {
  capture_info_name_ = std::string(capture_info_name.substr(0, 1023));
  ring_.SetName(ring_name);
}

bool VeskAudioSource::ReceiveFrame() {
  RTC_DCHECK_RUN_ON(&sequence_);
  uint8_t* ring = ring_.Open();
  if (!ring)
    return false;
  return ReadRing(ring);
}

bool VeskAudioSource::ReadRing(uint8_t* ring) {
  RTC_DCHECK_RUN_ON(&sequence_);
  capture::AudioRingHeader* header = capture::RingHeader(ring);
  const uint8_t* data = capture::RingData(ring);
  // Offset and tick are read once, before any packet byte.
  const int32_t write_offset_raw = capture::Load(header->write_offset);
  const uint32_t write_tick = capture::Load(header->write_tick);

  if (write_offset_raw < 0 || static_cast<uint32_t>(write_offset_raw) >= kRingData) {
    LOG_MAIN << "Error: "
             << "VeskAudioSource::ReceiveFrame: write offset out of range: " +
                    std::to_string(write_offset_raw);
    last_tick_ = 0;  // resynchronise once the writer is sane again
    return true;
  }
  const uint32_t write_offset = static_cast<uint32_t>(write_offset_raw);

  const bool fresh = write_tick != 0 && last_tick_ != 0 && write_tick - last_tick_ <= kFreshMs;
  if (!fresh) {
    last_tick_ = write_tick;
    read_offset_ = write_offset;
    capture::Store(header->credit, CreditGrant());
    primed_ = false;
    fifo_.clear();
    return true;
  }
  if (write_offset == read_offset_)
    return true;

  int error = 0;
  while (read_offset_ != write_offset) {
    last_tick_ = write_tick;
    capture::Store(header->credit, CreditGrant());

    uint32_t available = Distance(read_offset_, write_offset);
    if (available < 4) {
      error = write_offset < read_offset_ ? kShortWrapped : kShort;
      break;
    }
    int32_t header_length = 0;
    read_offset_ = capture::RingRead(data, read_offset_, &header_length, 4);
    available -= 4;

    // header length = 4 + frame count (4) + the 18-byte wave format + extra bytes
    if (header_length < 26 || static_cast<uint32_t>(header_length - 4) > kMaxHeaderRest ||
        static_cast<uint32_t>(header_length - 4) > available) {
      error = kBadHeaderLength;
      break;
    }
    const uint32_t rest = static_cast<uint32_t>(header_length - 4);
    uint8_t head[kMaxHeaderRest];
    read_offset_ = capture::RingRead(data, read_offset_, head, rest);
    available -= rest;

    const int32_t frames = ReadI32(head);
    capture::PacketWaveFormat format;
    std::memcpy(&format, head + 4, sizeof(format));
    const uint16_t channels = format.channels;
    const uint32_t rate = format.samples_per_sec;
    const uint16_t bits = format.bits_per_sample;
    if (format.extra_size > rest - 4 - sizeof(format)) {
      error = kBadFormatSize;
      break;
    }
    if (channels < 1 || channels > 8) {
      error = kBadChannels;
      break;
    }
    if (bits != 16 && bits != 24 && bits != 32) {
      error = kBadSampleSize;
      break;
    }
    if (frames <= 0) {
      error = kBadFrameCount;
      break;
    }
    if (rate < 8000 || rate > 192000) {
      error = kBadRate;
      break;
    }
    const uint64_t sample_bytes = static_cast<uint64_t>(frames) * channels * (bits / 8);
    if (sample_bytes > available) {
      error = kSamplesTooLong;
      break;
    }
    if (samples_.size() < sample_bytes)
      samples_.resize(sample_bytes);
    read_offset_ =
        capture::RingRead(data, read_offset_, samples_.data(), static_cast<uint32_t>(sample_bytes));
    last_packet_bytes_ = static_cast<uint32_t>(header_length + sample_bytes);

    error = ConsumePacket(channels, static_cast<int>(rate), bits / 8, frames, samples_.data());
    if (error)
      break;
  }

  if (error) {
    LOG_MAIN << "Error: "
             << "VeskAudioSource::ReceiveFrame: " + std::to_string(error);
    read_offset_ = write_offset;
  }
  return true;
}

int32_t VeskAudioSource::CreditGrant() const {
  if (last_packet_bytes_ == 0)
    return kFullCredit;
  return static_cast<int32_t>(
      std::clamp<uint32_t>(kCreditBytes / last_packet_bytes_, 1, kFullCredit));
}

int VeskAudioSource::ConsumePacket(int channels,
                                   int rate,
                                   int bytes_per_sample,
                                   int frames,
                                   const uint8_t* samples) {
  uint32_t key = 0, header_version = 0;
  if (capture_info_) {
    key = capture::Load(capture_info_->game_key);
    header_version = capture::Load(capture_info_->header_version);
  }
  const GameType family =
      GameTypeFromKey(NormalizeGameKey(static_cast<int32_t>(key), header_version));

  // The game family says how its module's samples are coded; the sample size
  // decides where the family rule cannot apply.
  SampleKind kind;
  if (bytes_per_sample == 2)
    kind = SampleKind::kPcm16;
  else if (bytes_per_sample == 3)
    kind = SampleKind::kPcm24;
  else if (family == EGT_TS)
    kind = SampleKind::kTopOf32;
  else
    kind = SampleKind::kFloat32;

  stereo_.resize(static_cast<size_t>(frames) * 2);
  const size_t frame_bytes = static_cast<size_t>(channels) * bytes_per_sample;
  const int right = channels >= 2 ? 1 : 0;  // mono plays on both sides
  for (int f = 0; f < frames; ++f) {
    const uint8_t* frame = samples + f * frame_bytes;
    stereo_[2 * f] = SampleAt(frame, 0, kind);
    stereo_[2 * f + 1] = SampleAt(frame, right, kind);
  }

  if (!ResetResampler(rate))
    return kResampleFailed;
  const double ratio = static_cast<double>(kOutputRate) / rate;
  const size_t out_capacity = static_cast<size_t>(frames * ratio) + 64;
  if (resampled_.size() < out_capacity * 2)
    resampled_.resize(out_capacity * 2);
  SRC_DATA job{};
  job.data_in = stereo_.data();
  job.input_frames = frames;
  job.data_out = resampled_.data();
  job.output_frames = static_cast<long>(out_capacity);
  job.end_of_input = 0;
  job.src_ratio = ratio;
  if (src_process(resampler_, &job) != 0)
    return kResampleFailed;

  // The converter holds back a few milliseconds at the start; fill that with
  // silence so a running stream delivers one chunk per 10 ms of input.
  if (!primed_) {
    const size_t have = static_cast<size_t>(job.output_frames_gen);
    if (have < static_cast<size_t>(kChunkFrames))
      fifo_.insert(fifo_.end(), (kChunkFrames - have) * 2, 0.0f);
    primed_ = true;
  }
  fifo_.insert(fifo_.end(), resampled_.begin(), resampled_.begin() + job.output_frames_gen * 2);
  Deliver();
  return 0;
}

void VeskAudioSource::Deliver() {
  size_t used = 0;
  const size_t chunk = static_cast<size_t>(kChunkFrames) * 2;
  while (fifo_.size() - used >= chunk) {
    src_float_to_short_array(fifo_.data() + used, reinterpret_cast<short*>(output_.data()),
                             static_cast<int>(chunk));
    used += chunk;
    OnData(output_.data(), kOutputRate, kOutputChannels, kChunkFrames);
  }
  fifo_.erase(fifo_.begin(), fifo_.begin() + used);
}

bool VeskAudioSource::ResetResampler(int rate) {
  if (resampler_ && resampler_rate_ == rate)
    return true;
  if (!resampler_) {
    int error = 0;
    resampler_ = src_new(SRC_SINC_FASTEST, kOutputChannels, &error);
    if (!resampler_)
      return false;
  } else {
    src_reset(resampler_);
  }
  resampler_rate_ = rate;
  return true;
}

}  // namespace vesk

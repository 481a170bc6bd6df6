#include "capture/module/audio_ring_writer.h"

#include <utility>

#include "platform/base/tick.h"

namespace vesk::capture {

void AudioRingWriter::SetName(std::string name) {
  platform::MutexLock lock(&mutex_);
  view_.store(nullptr, std::memory_order_release);
  memory_.reset();
  name_ = std::move(name);
}

uint8_t* AudioRingWriter::Open() {
  platform::MutexLock lock(&mutex_);
  if (memory_)
    return memory_->data();
  status_ = kAudioRingOpening;
  if (name_.empty()) {
    status_ = kAudioRingNoName;
    return nullptr;
  }
  bool existed = false;
  auto memory = platform::SharedMemory::Create(name_, kAudioRingSize, &existed);
  if (!memory) {
    status_ = kAudioRingCreateFailed;
    return nullptr;
  }
  if (memory->size() < kAudioRingSize) {
    // Someone else's object of the wrong size under our name: never use it.
    status_ = kAudioRingMapFailed;
    return nullptr;
  }
  if (!existed) {
    AudioRingHeader* header = RingHeader(memory->data());
    Store(header->credit, int32_t{0});
    Store(header->write_tick, uint32_t{0});
    Store(header->write_offset, int32_t{0});
  }
  memory_ = std::move(memory);
  status_ = 0;
  view_.store(memory_->data(), std::memory_order_release);
  return memory_->data();
}

void AudioRingWriter::Close() {
  platform::MutexLock lock(&mutex_);
  view_.store(nullptr, std::memory_order_release);
  memory_.reset();
}

AudioRingWriter::WriteResult AudioRingWriter::WritePacket(const uint8_t* format,
                                                          uint32_t format_bytes,
                                                          uint32_t frames,
                                                          const uint8_t* samples,
                                                          uint32_t sample_bytes) {
  uint8_t* ring = view();
  if (!ring)
    return WriteResult::kNoRing;
  const uint64_t total = uint64_t{kPacketPrefixSize} + format_bytes + sample_bytes;
  if (format_bytes < sizeof(PacketWaveFormat) || total > kMaxAudioPacketBytes)
    return WriteResult::kTooLarge;
  // Packets of several audio threads must not interleave.
  platform::MutexLock lock(&write_mutex_);
  AudioRingHeader* header = RingHeader(ring);
  if (!TakeCredit(header->credit))
    return WriteResult::kNoCredit;
  int32_t offset = Load(header->write_offset, std::memory_order_relaxed);
  if (offset < 0 || static_cast<uint32_t>(offset) >= kAudioRingDataSize)
    offset = 0;
  uint8_t* data = RingData(ring);
  const int32_t prefix[2] = {static_cast<int32_t>(kPacketPrefixSize + format_bytes),
                             static_cast<int32_t>(frames)};
  uint32_t at = RingWrite(data, static_cast<uint32_t>(offset), prefix, sizeof(prefix));
  at = RingWrite(data, at, format, format_bytes);
  at = RingWrite(data, at, samples, sample_bytes);
  Store(header->write_offset, static_cast<int32_t>(at));
  Store(header->write_tick, platform::GetTickCount());
  return WriteResult::kWritten;
}

}  // namespace vesk::capture

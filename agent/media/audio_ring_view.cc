#include "agent/media/audio_ring_view.h"

#include "capture/common/capture_layout.h"

namespace vesk {

void AudioRingView::SetName(std::string_view name) {
  if (name != name_)
    Close();
  name_ = std::string(name.substr(0, 1023));
}

uint8_t* AudioRingView::Open() {
  if (mapping_)
    return mapping_->data();
  status_ = capture::kAudioRingOpening;
  if (name_.empty()) {
    status_ = capture::kAudioRingNoName;
    return nullptr;
  }
  bool existed = false;
  auto mapping = platform::SharedMemory::Create(name_, capture::kAudioRingSize, &existed);
  if (!mapping) {
    status_ = capture::kAudioRingCreateFailed;
    return nullptr;
  }
  // A ring left smaller by someone else would fault on access: refuse it.
  if (mapping->size() < capture::kAudioRingSize) {
    status_ = capture::kAudioRingMapFailed;
    return nullptr;
  }
  if (!existed) {
    capture::AudioRingHeader* header = capture::RingHeader(mapping->data());
    capture::Store(header->credit, 0);
    capture::Store(header->write_tick, 0u);
    capture::Store(header->write_offset, 0);
  }
  mapping_ = std::move(mapping);
  return mapping_->data();
}

void AudioRingView::Close() {
  mapping_.reset();
}

}  // namespace vesk

#include "capture/module/frame_buffer_writer.h"

#include <cstring>
#include <utility>

#include "platform/base/last_error.h"
#include "platform/base/tick.h"
#include "platform/shm/shared_wait.h"

namespace vesk::capture {

namespace {

// Sequence numbers already taken by other holders are skipped; give up after
// this many, so a crowded name space cannot spin the counter round.
constexpr int kMaxSequenceTries = 64;

}  // namespace

void FrameBufferWriter::Reset(CaptureInfo* info, std::string base_name) {
  memory_.reset();
  info_ = info;
  base_name_ = std::move(base_name);
  opened_seq_ = 0;
  opened_unit_ = 0;
  last_code_ = 0;
  mapping_name_.clear();
}

void FrameBufferWriter::Close() {
  memory_.reset();
  info_ = nullptr;
  opened_seq_ = 0;
}

void FrameBufferWriter::Break(uint32_t code) {
  // No further frame buffer is made for this block.
  Store(info_->buffer_seq, int32_t{-1});
  memory_.reset();
  opened_seq_ = 0;
  last_code_ = code;
}

uint32_t FrameBufferWriter::Acquire(uint64_t frame_bytes, FrameSlot* slot) {
  last_code_ = kFrameBufferBusy;
  CaptureInfo* info = info_;
  if (!info)
    return last_code_ = kFrameBufferNoBlock;
  const int32_t seq = Load(info->buffer_seq);
  if (seq == -1)
    return last_code_ = kFrameBufferNoBlock;
  const uint32_t width = Load(info->width);
  const uint32_t height = Load(info->height);
  uint32_t unit = Load(info->slot_unit);
  const uint64_t pixels = uint64_t{width} * height;

  if (seq <= 0 || unit < pixels || SlotBytes(unit) < frame_bytes) {
    // A new mapping under the next free sequence number. buffer_seq is
    // published only once the mapping exists, so a reader that follows it
    // always finds the object.
    uint64_t new_unit = SlotUnitFor(width, height);
    if (new_unit != 0 && SlotBytes(new_unit) < frame_bytes)
      new_unit = (frame_bytes + 3) / 4;
    if (new_unit == 0 || FrameBufferBytes(new_unit) > 0xFFFFFFFFull) {
      // Empty or too large a frame: nothing is made, and a later frame of a
      // sound size can still get its buffer.
      return last_code_ = kFrameBufferCreateFailed;
    }
    Store(info->slot, uint32_t{0});
    memory_.reset();
    int32_t candidate = seq > 0 ? seq : 0;
    std::unique_ptr<platform::SharedMemory> memory;
    for (int tries = 0; tries < kMaxSequenceTries && !memory; ++tries) {
      if (candidate == INT32_MAX)
        break;
      ++candidate;
      std::string name = FrameBufferName(base_name_, candidate);
      bool existed = false;
      memory = platform::SharedMemory::Create(
          name, static_cast<uint32_t>(FrameBufferBytes(new_unit)), &existed);
      // A live object under the name that is smaller than asked for is
      // refused by the shared-memory layer: the name is taken all the same.
      if (!memory && platform::GetLastError() == platform::kErrorInvalidParameter)
        continue;
      if (!memory) {
        Break(kFrameBufferCreateFailed);
        return last_code_;
      }
      if (existed) {
        memory.reset();
        continue;
      }
      mapping_name_ = std::move(name);
    }
    if (!memory) {
      Break(kFrameBufferCreateFailed);
      return last_code_;
    }
    if (memory->size() < FrameBufferBytes(new_unit)) {
      Break(kFrameBufferMapFailed);
      return last_code_;
    }
    memory_ = std::move(memory);
    unit = static_cast<uint32_t>(new_unit);
    Store(info->slot_unit, unit);
    Store(info->buffer_seq, candidate);
    opened_seq_ = candidate;
    opened_unit_ = unit;
  } else if (seq != opened_seq_ || !memory_ || unit != opened_unit_) {
    // Another writer made a new mapping: follow it by name.
    memory_.reset();
    std::string name = FrameBufferName(base_name_, seq);
    auto memory = platform::SharedMemory::Open(name);
    if (!memory) {
      Break(kFrameBufferOpenFailed);
      return last_code_;
    }
    if (memory->size() < FrameBufferBytes(unit)) {
      Break(kFrameBufferViewFailed);
      return last_code_;
    }
    memory_ = std::move(memory);
    mapping_name_ = std::move(name);
    opened_seq_ = seq;
    opened_unit_ = unit;
  }

  slot->number = NextWriteSlot(Load(info->slot));
  slot->capacity = SlotBytes(unit);
  slot->data = memory_->data() + SlotOffset(slot->number, unit);
  return last_code_ = kFrameBufferOk;
}

void FrameBufferWriter::BeginCopy() {
  if (!info_ || copying_)
    return;
  copying_ = true;
  std::atomic_ref<uint32_t>(info_->copy_seq).fetch_add(1, std::memory_order_acq_rel);
}

void FrameBufferWriter::Publish(const FrameSlot& slot,
                                bool store_pitch,
                                uint32_t pitch,
                                uint16_t width,
                                uint16_t height) {
  if (!info_)
    return;
  if (slot.number == 1 || slot.number == 2)
    Store(info_->slot_size[slot.number - 1], PackSlotSize(width, height));
  if (store_pitch)
    Store(info_->pitch, pitch);
  Store(info_->slot, slot.number);
  Store(info_->copy_tick, platform::GetTickCount());
  Abandon();
  // The sequence is even again: a reader that counted itself a waiter before
  // it looked at the sequence is either awake already or woken here.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (Load(info_->frame_waiters, std::memory_order_relaxed) != 0)
    platform::WakeWordWaiters(&info_->copy_seq);
}

bool FrameBufferWriter::CopyRows(const FrameSlot& slot,
                                 const void* rows,
                                 uint32_t pitch,
                                 uint16_t width,
                                 uint16_t height) {
  const uint64_t bytes = uint64_t{pitch} * height;
  if (!slot.data || bytes > slot.capacity)
    return false;
  BeginCopy();
  memcpy(slot.data, rows, bytes);
  Publish(slot, true, pitch, width, height);
  return true;
}

void FrameBufferWriter::Abandon() {
  if (!info_ || !copying_)
    return;
  copying_ = false;
  std::atomic_ref<uint32_t>(info_->copy_seq).fetch_add(1, std::memory_order_release);
}

}  // namespace vesk::capture

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/common/capture_layout.h"
#include "platform/base/mutex.h"
#include "platform/shm/shared_memory.h"

namespace vesk::capture {

// Where the next frame goes: the slot that does not hold the newest frame.
struct FrameSlot {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;  // bytes of the slot (4 x slot_unit)
  uint32_t number = 0;    // 1 or 2
};

// The writer side of the game's frame buffers ("%s_%d"). One per module;
// every graphics back end asks it for a slot, copies the frame there and
// publishes it.
//
// Several render threads may present at once (a hook serves every device of
// the process): a copy pass holds the writer with TryLock() and a thread that
// finds it busy skips its copy, so no view is unmapped under another thread.
class FrameBufferWriter {
 public:
  // Takes the control block and the base name (the control block's name).
  void Reset(CaptureInfo* info, std::string base_name);
  // Drops the mapping (teardown).
  void Close();

  bool TryLock() RTC_TRY_ACQUIRE(true, mutex_) { return mutex_.TryLock(); }
  void Unlock() RTC_RELEASE(mutex_) { mutex_.Unlock(); }

  // Finds the slot for the next frame (call with the writer locked). The
  // frame buffer is (re)made when there is none yet or the frame of
  // `width` x `height` in the block no longer fits: more pixels than
  // slot_unit, or more than `frame_bytes` (pitch x height, 0 when unknown)
  // bytes per slot. Returns a FrameBufferCode, kFrameBufferOk with `*slot`.
  uint32_t Acquire(uint64_t frame_bytes, FrameSlot* slot);

  // Copy sequence: BeginCopy() before the first frame byte is written into
  // the slot, then Publish() once the copy is complete or Abandon() when it
  // is not. Publish stores the frame's size with its slot, `pitch` (when
  // `store_pitch`), the slot number and the copy tick, in that order, then
  // wakes the readers that wait for a frame.
  void BeginCopy();
  void Publish(const FrameSlot& slot,
               bool store_pitch,
               uint32_t pitch,
               uint16_t width,
               uint16_t height);
  void Abandon();

  // The copy of the Direct3D back ends, one rule for padded rows: `height`
  // rows of `pitch` bytes go whole into the slot (Acquire made it hold pitch
  // x height) and are published with the pitch and the frame's `width`;
  // when they do not fit, nothing is copied or published and the answer is
  // false.
  bool CopyRows(const FrameSlot& slot,
                const void* rows,
                uint32_t pitch,
                uint16_t width,
                uint16_t height);

  uint32_t last_code() const { return last_code_; }
  const std::string& mapping_name() const { return mapping_name_; }

 private:
  void Break(uint32_t code);

  // Held by a copy pass (the steps above run with it held). Reset and Close
  // run at attach and teardown, when no render thread copies, and take no
  // lock.
  platform::Mutex mutex_;
  CaptureInfo* info_ = nullptr;
  std::string base_name_;
  std::unique_ptr<platform::SharedMemory> memory_;
  int32_t opened_seq_ = 0;
  uint32_t opened_unit_ = 0;
  uint32_t last_code_ = 0;
  std::string mapping_name_;
  bool copying_ = false;
};

}  // namespace vesk::capture

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shm/shared_memory.h"

namespace vesk {

namespace capture {
struct CaptureInfo;
}

// The agent's view of a game's frame buffers ("<control block>_<seq>"): it
// follows `buffer_seq` by name and hands out the slot that holds the newest
// complete frame. It never creates a frame buffer.
class FrameBufferView {
 public:
  struct Frame {
    const uint8_t* data = nullptr;  // start of the slot
    uint64_t mapping_size = 0;      // real size of the mapping the slot lies in
    uint32_t slot = 0;
    uint32_t slot_unit = 0;
    uint32_t copy_seq = 0;  // the block's copy sequence before `slot` was read
    // The size the writer stored with the frame; 0 x 0 from a module that
    // stores none (the block's width and height then stand for it).
    uint16_t width = 0;
    uint16_t height = 0;
  };

  ~FrameBufferView();

  // Attaches to |block| (not owned); |base_name| is the control block's name.
  // Closes any mapping held.
  void Attach(capture::CaptureInfo* block, std::string_view base_name);

  // The newest frame, or false with code() saying why (a FrameBufferCode).
  // An open that keeps failing for a second marks the block broken
  // (`buffer_seq` := -1); a shorter failure is taken as "not there yet",
  // since a writer may publish the sequence just before it creates the
  // mapping.
  bool GetLatestFrame(Frame* frame);

  uint32_t code() const { return code_; }
  // After a failed GetLatestFrame: the slot number the block named when it
  // cannot exist (neither 1 nor 2, which no honest writer does), else 0.
  uint32_t refused_slot() const { return refused_slot_; }
  const std::string& last_name() const { return last_name_; }
  void Close();

 private:
  capture::CaptureInfo* block_ = nullptr;
  std::string base_name_;
  std::unique_ptr<platform::SharedMemory> mapping_;
  int32_t opened_seq_ = 0;
  uint32_t code_ = 0;
  uint32_t refused_slot_ = 0;
  std::string last_name_;
  int32_t failing_seq_ = 0;
  uint32_t failing_since_ = 0;
};

}  // namespace vesk

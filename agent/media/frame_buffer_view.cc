#include "agent/media/frame_buffer_view.h"

#include "capture/common/capture_layout.h"
#include "platform/base/tick.h"

namespace vesk {

namespace {
// How long a named frame buffer may stay unopenable before the block is
// marked broken.
constexpr uint32_t kOpenGraceMs = 1000;
}  // namespace

FrameBufferView::~FrameBufferView() = default;

void FrameBufferView::Attach(capture::CaptureInfo* block, std::string_view base_name) {
  Close();
  block_ = block;
  base_name_ = std::string(base_name.substr(0, capture::kMaxObjectNameLength));
}

void FrameBufferView::Close() {
  mapping_.reset();
  opened_seq_ = 0;
}

bool FrameBufferView::GetLatestFrame(Frame* frame) {
  using namespace capture;
  code_ = kFrameBufferBusy;
  refused_slot_ = 0;
  if (!block_) {
    code_ = kFrameBufferNoBlock;
    return false;
  }
  const int32_t seq = Load(block_->buffer_seq);
  if (seq == -1) {
    code_ = kFrameBufferNoBlock;
    return false;
  }
  const uint32_t copy_seq = Load(block_->copy_seq);
  const uint32_t slot_unit = Load(block_->slot_unit);
  const uint32_t slot = Load(block_->slot);
  if (seq == 0 || slot_unit == 0 || slot == 0) {
    code_ = kFrameBufferNothingYet;
    return false;
  }
  if (seq != opened_seq_ || !mapping_) {
    mapping_.reset();
    opened_seq_ = 0;
    last_name_ = FrameBufferName(base_name_, seq);
    auto mapping = platform::SharedMemory::Open(last_name_);
    if (!mapping) {
      const uint32_t now = platform::GetTickCount();
      if (failing_seq_ != seq) {
        failing_seq_ = seq;
        failing_since_ = now;
      }
      if (now - failing_since_ >= kOpenGraceMs) {
        // Only mark it broken if the writer has not moved on meanwhile.
        int32_t expected = seq;
        std::atomic_ref<int32_t>(block_->buffer_seq).compare_exchange_strong(expected, -1);
        code_ = kFrameBufferOpenFailed;
      } else {
        code_ = kFrameBufferNothingYet;
      }
      return false;
    }
    failing_seq_ = 0;
    mapping_ = std::move(mapping);
    opened_seq_ = seq;
  }
  // The block may already describe a larger buffer than the one we hold (the
  // writer grows `slot_unit` before it publishes the new sequence): only a
  // slot that lies inside our own mapping is handed out.
  if (slot > 2 || FrameBufferBytes(slot_unit) > mapping_->size()) {
    refused_slot_ = slot > 2 ? slot : 0;
    code_ = kFrameBufferNothingYet;
    return false;
  }
  frame->data = mapping_->data() + SlotOffset(slot, slot_unit);
  frame->mapping_size = mapping_->size();
  frame->slot = slot;
  frame->slot_unit = slot_unit;
  frame->copy_seq = copy_seq;
  const uint32_t size = Load(block_->slot_size[slot - 1]);
  frame->width = SlotSizeWidth(size);
  frame->height = SlotSizeHeight(size);
  code_ = kFrameBufferOk;
  return true;
}

}  // namespace vesk

#pragma once

// A frame allocator for the Media SDK that keeps NV12 frames in system
// memory. Each frame's planes are set once by Lock with its memory id; the
// encoder then locks and unlocks its surfaces with id 0 and the planes
// already set, which changes nothing. Video-memory requests are refused, so
// the runtime uses its own.

#include <mfx/mfxvideo.h>

#include <memory>
#include <vector>

#include "platform/base/mutex.h"

namespace vesk {

class SysMemFrameAllocator {
 public:
  SysMemFrameAllocator();
  ~SysMemFrameAllocator();
  SysMemFrameAllocator(const SysMemFrameAllocator&) = delete;
  SysMemFrameAllocator& operator=(const SysMemFrameAllocator&) = delete;

  // Takes no parameters (null).
  mfxStatus Init(void* params);
  // The callbacks to register with a session.
  mfxFrameAllocator* allocator() { return &allocator_; }

  mfxStatus Alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response);
  mfxStatus Lock(mfxMemId mid, mfxFrameData* data);
  mfxStatus Unlock(mfxMemId mid, mfxFrameData* data);
  mfxStatus Free(mfxFrameAllocResponse* response);

 private:
  struct Frame {
    std::vector<mfxU8> bytes;
    mfxU16 pitch = 0;
    mfxU16 height = 0;
  };
  struct Allocation {
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<mfxMemId> mids;
  };

  platform::Mutex mutex_;
  mfxFrameAllocator allocator_ RTC_GUARDED_BY(mutex_){};
  std::vector<std::unique_ptr<Allocation>> allocations_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vesk

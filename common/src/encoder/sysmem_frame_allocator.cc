#include "common/src/encoder/sysmem_frame_allocator.h"

#include <algorithm>

#include "platform/base/mutex.h"

namespace vesk {

namespace {

SysMemFrameAllocator* Self(mfxHDL pthis) {
  return static_cast<SysMemFrameAllocator*>(pthis);
}

mfxStatus MFX_CDECL AllocCallback(mfxHDL pthis,
                                  mfxFrameAllocRequest* request,
                                  mfxFrameAllocResponse* response) {
  return pthis ? Self(pthis)->Alloc(request, response) : MFX_ERR_INVALID_HANDLE;
}
mfxStatus MFX_CDECL LockCallback(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
  return pthis ? Self(pthis)->Lock(mid, data) : MFX_ERR_INVALID_HANDLE;
}
mfxStatus MFX_CDECL UnlockCallback(mfxHDL pthis, mfxMemId mid, mfxFrameData* data) {
  return pthis ? Self(pthis)->Unlock(mid, data) : MFX_ERR_INVALID_HANDLE;
}
mfxStatus MFX_CDECL GetHdlCallback(mfxHDL, mfxMemId, mfxHDL*) {
  return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFX_CDECL FreeCallback(mfxHDL pthis, mfxFrameAllocResponse* response) {
  return pthis ? Self(pthis)->Free(response) : MFX_ERR_INVALID_HANDLE;
}

}  // namespace

SysMemFrameAllocator::SysMemFrameAllocator() {
  allocator_.pthis = this;
  allocator_.Alloc = AllocCallback;
  allocator_.Lock = LockCallback;
  allocator_.Unlock = UnlockCallback;
  allocator_.GetHDL = GetHdlCallback;
  allocator_.Free = FreeCallback;
}

SysMemFrameAllocator::~SysMemFrameAllocator() = default;

mfxStatus SysMemFrameAllocator::Init(void* params) {
  return params ? MFX_ERR_UNSUPPORTED : MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Alloc(mfxFrameAllocRequest* request,
                                      mfxFrameAllocResponse* response) {
  if (!request || !response)
    return MFX_ERR_NULL_PTR;
  if (!(request->Type & MFX_MEMTYPE_SYSTEM_MEMORY))
    return MFX_ERR_UNSUPPORTED;
  if (request->Info.FourCC != MFX_FOURCC_NV12)
    return MFX_ERR_UNSUPPORTED;
  const mfxU16 width = (request->Info.Width + 31) & ~31;
  const mfxU16 height = (request->Info.Height + 31) & ~31;
  const mfxU16 count = std::max(request->NumFrameSuggested, request->NumFrameMin);
  if (width == 0 || height == 0 || count == 0)
    return MFX_ERR_INVALID_VIDEO_PARAM;
  auto allocation = std::make_unique<Allocation>();
  for (mfxU16 i = 0; i < count; ++i) {
    auto frame = std::make_unique<Frame>();
    frame->pitch = width;
    frame->height = height;
    frame->bytes.assign(size_t{width} * height * 3 / 2, 0);
    allocation->mids.push_back(frame.get());
    allocation->frames.push_back(std::move(frame));
  }
  platform::MutexLock lock(&mutex_);
  response->mids = allocation->mids.data();
  response->NumFrameActual = count;
  allocations_.push_back(std::move(allocation));
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Lock(mfxMemId mid, mfxFrameData* data) {
  if (!data)
    return MFX_ERR_NULL_PTR;
  if (!mid)  // a surface whose planes are already set
    return data->Y ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
  platform::MutexLock lock(&mutex_);
  for (const auto& allocation : allocations_) {
    for (const auto& frame : allocation->frames) {
      if (frame.get() != mid)
        continue;
      data->Y = frame->bytes.data();
      data->UV = data->Y + size_t{frame->pitch} * frame->height;
      data->U = data->UV;
      data->V = data->UV + 1;
      data->Pitch = frame->pitch;
      return MFX_ERR_NONE;
    }
  }
  return MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemFrameAllocator::Unlock(mfxMemId mid, mfxFrameData* data) {
  if (!mid)
    return MFX_ERR_NONE;
  (void)data;  // the planes stay set: the surfaces are read through them
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Free(mfxFrameAllocResponse* response) {
  if (!response)
    return MFX_ERR_NULL_PTR;
  platform::MutexLock lock(&mutex_);
  for (auto it = allocations_.begin(); it != allocations_.end(); ++it) {
    if ((*it)->mids.data() == response->mids) {
      allocations_.erase(it);
      response->mids = nullptr;
      response->NumFrameActual = 0;
      return MFX_ERR_NONE;
    }
  }
  return MFX_ERR_INVALID_HANDLE;
}

}  // namespace vesk

#pragma once

// The reference count of a stand-in COM object: starts at 1 (the creator's
// reference), thread-safe.

#include <atomic>

#include "platform/com/unknown.h"

namespace vesk::platform {

class RefCount {
 public:
  ULONG Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the count left; 0 means the object is to be destroyed.
  ULONG Drop() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  ULONG Get() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<ULONG> count_{1};
};

// Hands out `object` as `*out` with a reference added, the way QueryInterface
// and the getters answer.
template <class T>
HRESULT HandOut(T* object, void** out) {
  object->AddRef();
  *out = object;
  return S_OK;
}

}  // namespace vesk::platform

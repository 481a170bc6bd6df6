#pragma once

// Reference counting and interface lookup shared by the stand-in COM objects.

#include <atomic>
#include <initializer_list>

#include "platform/com/unknown.h"

namespace vesk::platform {

// The reference count of a stand-in COM object: starts at 1 (the creator's
// reference), thread-safe.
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

// QueryInterface of an object that offers `Interface` under each of `iids`
// (IID_IUnknown and its base interfaces included).
template <class Interface>
HRESULT QueryAs(Interface* self, REFIID riid, void** object, std::initializer_list<IID> iids) {
  if (object == nullptr)
    return E_POINTER;
  *object = nullptr;
  for (const IID& iid : iids) {
    if (IsEqualIID(riid, iid))
      return HandOut(self, object);
  }
  return E_NOINTERFACE;
}

// Base of a stand-in object implementing `Interface`: its own reference
// count; the last Release deletes the `Derived` object. It adds no virtual
// method, so the vtable stays the interface's.
template <class Derived, class Interface>
class ComObject : public Interface {
 public:
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    ULONG left = refs_.Drop();
    if (left == 0)
      delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  ULONG refs() const { return refs_.Get(); }

 private:
  RefCount refs_;
};

}  // namespace vesk::platform

#pragma once

// Vtable slots of COM-style interfaces under the Itanium C++ ABI: the slot
// a virtual method occupies (from a pointer to member) and the code an
// object's slot points to. Hooks that patch a method "by its slot" use the
// second; tests check the first against the Windows slot numbers.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk::platform {

// The slot of a virtual method: for virtual functions a pointer to member
// holds 1 + the slot's byte offset in the vtable.
template <class Method>
size_t VtableSlotOf(Method method) {
  static_assert(sizeof(Method) == 2 * sizeof(uintptr_t), "Itanium pointer to member");
  uintptr_t raw[2];
  std::memcpy(raw, &method, sizeof(raw));
  return (raw[0] - 1) / sizeof(void*);
}

// The code behind slot `slot` of a COM object.
inline void* VtableEntry(const void* object, size_t slot) {
  void* const* vtable = *static_cast<void* const* const*>(object);
  return vtable[slot];
}

}  // namespace vesk::platform

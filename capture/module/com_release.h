#pragma once

namespace vesk::capture {

// Releases a COM-style object the module holds and forgets it.
template <class T>
void SafeRelease(T*& object) {
  if (object)
    object->Release();
  object = nullptr;
}

}  // namespace vesk::capture

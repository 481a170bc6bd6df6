#pragma once

#include <cstddef>
#include <type_traits>

namespace vesk::platform {

// Owns a pointer to an object of a C library and gives it back with `Free`
// (g_object_unref, XFree, curl_easy_cleanup, ...) when it goes out of scope or
// is reset, so every early return frees it. Move-only: one owner at a time.
// The owning types of each library are aliases of this one (platform/glib,
// platform/x11, platform/curl).
//
//   ScopedPtr<GError, g_error_free> error;
//   g_dbus_connection_call_sync(..., error.Receive());
template <class T, auto Free>
class ScopedPtr {
 public:
  ScopedPtr() = default;
  ScopedPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): reads as a pointer
  explicit ScopedPtr(T* p) : p_(p) {}
  ScopedPtr(ScopedPtr&& other) noexcept : p_(other.release()) {}
  ScopedPtr& operator=(ScopedPtr&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ScopedPtr(const ScopedPtr&) = delete;
  ScopedPtr& operator=(const ScopedPtr&) = delete;
  ~ScopedPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  std::add_lvalue_reference_t<T> operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(std::nullptr_t) const { return p_ == nullptr; }

  // Hands the object over without freeing it.
  [[nodiscard]] T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  // Frees what is held, if anything, and takes `p`.
  void reset(T* p = nullptr) {
    T* old = p_;
    p_ = p;
    if (old && old != p)
      Free(old);
  }
  // For calls that hand a new object back through a `T**` argument: frees
  // what is held and gives the slot to fill.
  T** Receive() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace vesk::platform

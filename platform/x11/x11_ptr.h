#pragma once

// Owners of Xlib's resources that are freed one by one: the connection, the
// memory Xlib hands back (property data, child lists, visual infos, keyboard
// maps) and client-side images.
//
//   XFreePtr<Window> children;
//   XQueryTree(display, window, &root, &parent, children.Receive(), &count);

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/base/scoped_ptr.h"

namespace vesk::platform {

namespace x11_internal {
inline void FreeXMemory(void* data) {
  XFree(data);
}
inline void CloseXDisplay(Display* display) {
  XCloseDisplay(display);
}
// XDestroyImage is a macro; this gives it an address.
inline void DestroyXImage(XImage* image) {
  XDestroyImage(image);
}
}  // namespace x11_internal

// A connection to the X server; closing it also destroys every window,
// pixmap and GC the connection created.
using XDisplayPtr = ScopedPtr<Display, x11_internal::CloseXDisplay>;
// Memory that Xlib allocated for the caller (XGetWindowProperty's data,
// XQueryTree's children, glXChooseVisual's XVisualInfo, ...).
template <class T>
using XFreePtr = ScopedPtr<T, x11_internal::FreeXMemory>;
using XImagePtr = ScopedPtr<XImage, x11_internal::DestroyXImage>;

}  // namespace vesk::platform

#pragma once

// Tests: a mapped top-level X window that says it belongs to a process, as a
// game's window does. Include it after the test framework (Xlib's macros,
// None among them, would break it).

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vesk::test {

// A window of `display` with _NET_WM_PID `pid`, selecting `events` (and the
// structure events it waits for until it is mapped).
inline Window MapProcessWindow(Display* display, unsigned long pid, long events = 0) {
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 300, 200, 0, 0, 0);
  XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, w, events | StructureNotifyMask);
  XMapWindow(display, w);
  XEvent event;
  do {
    XNextEvent(display, &event);
  } while (event.type != MapNotify);
  return w;
}

}  // namespace vesk::test

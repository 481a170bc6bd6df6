#pragma once

// Catches the protocol errors of the requests made while it is in scope,
// instead of Xlib's default handler, which ends the process. A request that
// names a window which has just gone (another client's, or one of ours that
// was unmapped meanwhile) then only fails.
//
//   ErrorTrap trap(display);
//   XSetInputFocus(display, window, RevertToParent, time);
//   if (!trap.Ok()) ...  // the request failed
//
// Ok() waits for the server's answers; call it before the trap goes, so no
// error of a trapped request reaches the handler outside. One thread's
// requests at a time (the count is the thread's).

#include <X11/Xlib.h>

namespace vesk::platform {

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    errors() = 0;
    previous_ = XSetErrorHandler(&Count);
  }
  ~ErrorTrap() { XSetErrorHandler(previous_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // True when no request since the trap was set failed.
  bool Ok() {
    XSync(display_, False);
    return errors() == 0;
  }

 private:
  static int& errors() {
    thread_local int count = 0;
    return count;
  }
  static int Count(Display*, XErrorEvent*) {
    ++errors();
    return 0;
  }

  Display* display_;
  int (*previous_)(Display*, XErrorEvent*);
};

}  // namespace vesk::platform

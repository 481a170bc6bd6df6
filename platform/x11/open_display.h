#pragma once

// Opening a connection to the X server. A server that is slow to take
// connections (a busy machine) refuses them for a moment (EAGAIN) or drops
// one it has just taken (ECONNRESET), which Xlib reports as a failure at
// once: that is tried again for up to two seconds. Any other failure is
// final.

#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/x11/x11_ptr.h"

namespace vesk::platform {

// The display `name` (null: $DISPLAY), or null when it cannot be had.
inline XDisplayPtr OpenXDisplay(const char* name = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    errno = 0;
    if (Display* display = XOpenDisplay(name))
      return XDisplayPtr(display);
    if ((errno != EAGAIN && errno != ECONNRESET) || std::chrono::steady_clock::now() >= deadline)
      return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vesk::platform

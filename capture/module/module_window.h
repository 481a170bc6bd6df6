#pragma once

#include <cstdint>

#include "platform/com/unknown.h"

namespace vesk::capture {

// The installers' throw-away windows. The graphics interfaces only need a
// window handle for a device or swap chain that is never shown, so the
// module keeps its own small table of hidden windows instead of a window
// system. Class and window styles are recorded as given.
bool RegisterHiddenWindowClass(const char16_t* class_name, uint32_t style, uint32_t class_size);
bool UnregisterHiddenWindowClass(const char16_t* class_name);
// Null when the class is not registered.
HWND CreateHiddenWindow(const char16_t* class_name,
                        const char16_t* title,
                        uint32_t style,
                        int32_t x,
                        int32_t y,
                        int32_t width,
                        int32_t height);
void DestroyHiddenWindow(HWND window);

// The game's window: the first top-level X window that is mapped, has no
// owner (no transient-for hint) and carries this process id in _NET_WM_PID,
// as an X window id. Null when the game has no X connection library loaded
// or no such window exists.
HWND FindGameWindow(uint32_t pid);

}  // namespace vesk::capture

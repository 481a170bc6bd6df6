#pragma once

// Shows the layer's windows on an X display when there is one: installs the
// X11 back end (before any window exists) and has the calling thread's UI
// loop read the display's events. Without a display (or with VESK_WINDOW set
// to "headless") the windows stay headless. True when X11 is used.
//
// When the display goes away later (its server ended, the connection broke),
// the reason is logged, the loop stops reading it, and `on_display_lost` runs
// on that loop, so that the program can end in order; the windows stay until
// then, drawn nowhere.

#include <functional>

namespace vesk::window {

bool UseX11DisplayWhenThere(std::function<void()> on_display_lost = nullptr);
// True while the layer's windows are on an X display.
bool UsingX11Display();
// Stops reading the display and puts the headless back end back (the X11
// back end, its menus and its windows end). Nothing when X11 is not used.
void StopUsingX11Display();

}  // namespace vesk::window

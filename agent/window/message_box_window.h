#pragma once

// A message box on the display: a small window in the agent window's look
// with a caption, the text and one "Confirm" button, above other windows.
// It is modal the way the system's message boxes are: the call handles the
// thread's messages (windows, timers, sockets go on) until a person closes
// the box with the button, Return, Escape or the window manager's close;
// thread messages that arrive meanwhile are handed back to the queue once
// the box is gone, and a quit ends the box and stays in the queue.

#include <memory>
#include <string>
#include <string_view>

#include "agent/window/agent_view.h"
#include "platform/window/window.h"

namespace vesk::window {

inline constexpr char16_t kMessageBoxClass[] = u"VeskMessageBox";

// The box's picture, and where its button is (client pixels).
struct MessageBoxLayout {
  int width = 0, height = 0;
  Rect button;
};
MessageBoxLayout LayoutMessageBox(FontManager* fonts, std::u16string_view text, int dpi);
void PaintMessageBox(gfx::Surface* back,
                     const std::shared_ptr<FontManager>& fonts,
                     std::u16string_view caption,
                     std::u16string_view text,
                     int dpi,
                     int button_state);

// Shows the box and waits as described above. True when a person closed it;
// false when it could not be shown (no display: nobody could answer it) or a
// quit ended it.
bool RunModalMessageBox(std::u16string_view text, std::u16string_view caption);

}  // namespace vesk::window

#pragma once

#include <string_view>

#include "platform/base/win_messages.h"

namespace vesk {

// Shows a modal message box with an OK button and waits until the user
// closes it. The window layer has no dialogs yet: the box's caption and text
// go to the main log and the call returns at once.
void ShowMessageBox(HWND owner, std::u16string_view text, std::u16string_view caption);

}  // namespace vesk

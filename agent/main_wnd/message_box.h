#pragma once

#include <string_view>

#include "platform/base/win_messages.h"

namespace vesk {

// Shows a modal message box with an OK button and waits until the user
// closes it (the box's caption and text also go to the main log). True when
// a person closed it; false at once when the windows are on no display, so
// nobody could (a caller that would act on the answer waits otherwise).
bool ShowMessageBox(HWND owner, std::u16string_view text, std::u16string_view caption);

}  // namespace vesk

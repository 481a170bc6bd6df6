#include "agent/main_wnd/message_box.h"

#include <algorithm>
#include <string>

#include "agent/window/message_box_window.h"
#include "common/src/logger.h"
#include "platform/base/strconv.h"

namespace vesk {

bool ShowMessageBox(HWND, std::u16string_view text, std::u16string_view caption) {
  std::string line = platform::Utf16ToUtf8(text);
  // One line in the log, whatever line breaks the box's text has.
  for (size_t pos; (pos = line.find("\r\n")) != std::string::npos;)
    line.replace(pos, 2, " ");
  std::replace(line.begin(), line.end(), '\n', ' ');
  LOG_MAIN << "Info: Message box [" << platform::Utf16ToUtf8(caption) << "] " << line;
  return window::RunModalMessageBox(text, caption);
}

}  // namespace vesk

#include "platform/base/errno_text.h"

#include <string.h>

namespace vesk::platform {

std::string ErrnoText(int error) {
  char buffer[128];
  // The GNU strerror_r: it returns the text, which need not be in `buffer`.
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  return std::to_string(error) + " (" + (text ? text : "unknown error") + ")";
}

}  // namespace vesk::platform

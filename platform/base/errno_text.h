#pragma once

#include <string>

namespace vesk::platform {

// An errno value as a log line shows it: the number and the system's text,
// "98 (Address already in use)". Thread-safe.
std::string ErrnoText(int error);

}  // namespace vesk::platform

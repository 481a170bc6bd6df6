#pragma once

#include <string>
#include <string_view>

namespace vesk::platform {

// Writes a name from anywhere (a game's entry text, an object name) so that
// it can be one component of a path or an object name: bytes of
// [A-Za-z0-9_-] stay, every other byte becomes %XX (upper-case hex). So
// '/', '.', '%' and control bytes never reach a file system. Pure function.
std::string EscapeName(std::string_view name);

}  // namespace vesk::platform

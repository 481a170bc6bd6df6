#pragma once

#include <string>

namespace vesk::platform {

// Full path of the running program (from /proc/self/exe); empty on failure.
std::string ExecutablePath();

// Folder of the running program, without a trailing '/'; empty on failure.
std::string ExecutableDir();

// True when `path` names an existing file or folder (links are followed).
bool FileExists(const std::string& path);

}  // namespace vesk::platform

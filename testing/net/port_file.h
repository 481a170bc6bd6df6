#pragma once

// A stand-in tells the program that started it where it listens by writing
// its port into a file, whole: written beside it, then renamed into place,
// so a reader never sees half of it. An empty path writes nothing.

#include <cstdio>
#include <string>

namespace vesk::testing_net {

inline bool WritePortFile(const std::string& path, int port) {
  if (path.empty())
    return true;
  const std::string temp = path + ".tmp";
  FILE* out = std::fopen(temp.c_str(), "w");
  if (!out)
    return false;
  std::fprintf(out, "%d\n", port);
  return std::fclose(out) == 0 && std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace vesk::testing_net

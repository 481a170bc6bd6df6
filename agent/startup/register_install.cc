// Records an installation of the agent: writes the program folder as the
// local machine's install path (registry value Path of the agent's key), which
// the agent checks at every start.
//   vesk-register <program folder>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/src/registry_key.h"
#include "platform/base/strconv.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <program folder>\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::canonical(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  vesk::RegistryKey key(vesk::RegistryRoot::kLocalMachine, vesk::kAgentRegistryKey);
  if (key.OpenOrCreate() != vesk::kRegistrySuccess ||
      !key.WriteString(u"Path", vesk::platform::Utf8ToUtf16(folder.string()))) {
    std::fprintf(stderr, "cannot write the install path\n");
    return 1;
  }
  return 0;
}

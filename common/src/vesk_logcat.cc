// vesk-logcat: prints the plain lines of encrypted log files.
//   vesk-logcat [file...]
//   vesk-logcat <MAC text, e.g. 00:1A:2B:3C:4D:5E> <log_key_suffix> [file]
// Without a key it takes this machine's: the MAC text the agent reads and the
// log_key_suffix of the config.ini beside this program (or in its parent
// folder, where the agent looks too); without files it prints this user's
// logs (main, traffic, ping) from the agent's private folder. With a key and
// no file it reads standard input. Empty lines (one per open) are kept; lines
// that do not decode are shown as "<undecodable line N>". --help (-h) prints
// the usage.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/src/config_values.h"
#include "common/src/log_decoder.h"
#include "common/src/utilities.h"
#include "platform/base/paths.h"
#include "platform/base/temp_dir.h"

namespace {

constexpr char kUsage[] =
    "usage: vesk-logcat [file...]\n"
    "       vesk-logcat <mac-text> <key-suffix> [file]\n"
    "Prints the plain lines of the agent's encrypted logs (v1aN.log, v1aP.log, v1aPing.log).\n"
    "Without a key it takes this machine's: the address of its first network adapter and the\n"
    "log_key_suffix of the config.ini beside this program; without files it reads this user's\n"
    "logs from the agent's private folder. With a key and no file it reads standard input.\n"
    "Lines that do not decode are shown as <undecodable line N>.\n";

// Prints the lines of `in`; the number of lines that did not decode.
int Decode(const vesk::LogKey& key, std::istream& in) {
  std::string line;
  int number = 0;
  int failures = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) {
      std::cout << "\n";
      continue;
    }
    std::optional<std::string> plain = vesk::DecodeLogLine(key, line);
    if (!plain) {
      ++failures;
      std::cout << "<undecodable line " << number << ">\n";
      continue;
    }
    std::cout << *plain << "\n";
  }
  return failures;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The log_key_suffix of the config.ini beside this program, else in its
// parent folder; "" when there is none.
std::string MachineKeySuffix(std::string* config_path) {
  const std::string dir = vesk::platform::ExecutableDir();
  for (const std::string& path : {dir + "/config.ini", dir + "/../config.ini"}) {
    vesk::ConfigValues values;
    if (IsFile(path) && values.ParseFile(path)) {
      *config_path = path;
      return values.GetString("log_key_suffix", "");
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  if (argc == 2 && (files[0] == "--help" || files[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  std::optional<vesk::LogKey> key;
  if (argc == 3 || argc == 4)
    key = vesk::MakeLogKey(argv[1], argv[2]);
  if (key) {
    files.erase(files.begin(), files.begin() + 2);
  } else {
    std::string config_path;
    const std::string suffix = MachineKeySuffix(&config_path);
    const std::string mac = vesk::GetMacAddressText();
    key = vesk::MakeLogKey(mac, suffix);
    if (!key) {
      std::cerr << "vesk-logcat: no key for this machine's logs (MAC text \"" << mac
                << "\", log_key_suffix of "
                << (config_path.empty() ? std::string("no config.ini beside this program")
                                        : config_path)
                << ")\n"
                << kUsage;
      return 2;
    }
    if (files.empty()) {
      const std::string& dir = vesk::platform::PrivateTempDir();
      for (const char* name : {"v1aN.log", "v1aP.log", "v1aPing.log"}) {
        if (!dir.empty() && IsFile(dir + name))
          files.push_back(dir + name);
      }
      if (files.empty()) {
        std::cerr << "vesk-logcat: no logs in " << (dir.empty() ? "(no private folder)" : dir)
                  << "\n";
        return 1;
      }
    }
  }
  if (files.empty())
    return Decode(*key, std::cin) ? 1 : 0;
  int failures = 0;
  for (const std::string& path : files) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::cerr << "vesk-logcat: cannot open " << path << "\n";
      return 1;
    }
    if (files.size() > 1)
      std::cout << "==> " << path << " <==\n";
    failures += Decode(*key, file);
  }
  return failures ? 1 : 0;
}

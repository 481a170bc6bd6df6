// vesk-logcat: prints the plain lines of an encrypted log file.
//   vesk-logcat <MAC text, e.g. 00:1A:2B:3C:4D:5E> <log_key_suffix> [file]
// Reads standard input without a file. Empty lines (one per open) are kept;
// lines that do not decode are shown as "<undecodable line N>".
#include <fstream>
#include <iostream>
#include <string>

#include "common/src/log_decoder.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: vesk-logcat <mac-text> <key-suffix> [file]\n";
    return 2;
  }
  std::optional<vesk::LogKey> key = vesk::MakeLogKey(argv[1], argv[2]);
  if (!key) {
    std::cerr << "vesk-logcat: the MAC text needs 12 hex digits and the suffix 4\n";
    return 2;
  }
  std::ifstream file;
  if (argc == 4) {
    file.open(argv[3], std::ios::binary);
    if (!file) {
      std::cerr << "vesk-logcat: cannot open " << argv[3] << "\n";
      return 1;
    }
  }
  std::istream& in = argc == 4 ? static_cast<std::istream&>(file) : std::cin;
  std::string line;
  int number = 0;
  int failures = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) {
      std::cout << "\n";
      continue;
    }
    std::optional<std::string> plain = vesk::DecodeLogLine(*key, line);
    if (!plain) {
      ++failures;
      std::cout << "<undecodable line " << number << ">\n";
      continue;
    }
    std::cout << *plain << "\n";
  }
  return failures ? 1 : 0;
}

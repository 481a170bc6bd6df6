#pragma once

// Test helper: points the main log at a fresh folder for the life of the
// object and reads back what was written, so tests can check log lines.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/src/logger.h"

namespace vesk::test {

class MainLogCapture {
 public:
  MainLogCapture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk_main_log_" + std::to_string(getpid()) + "_" + std::to_string(++counter_));
    std::filesystem::create_directories(dir_);
    LoggerConfig config;
    config.directory = dir_.string() + "/";
    config.encrypt = false;
    config.mac_text = [] { return std::string("00:11:22:33:44:55"); };
    MainLog().SetConfig(config);
    MainLog().Open(false);
  }
  ~MainLogCapture() {
    MainLog().Close();
    std::filesystem::remove_all(dir_);
  }
  MainLogCapture(const MainLogCapture&) = delete;
  MainLogCapture& operator=(const MainLogCapture&) = delete;

  std::string Text() {
    MainLog().Reopen();
    std::ifstream in(MainLog().file_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  int Count(const std::string& needle) {
    const std::string text = Text();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

}  // namespace vesk::test

#pragma once

// Starts a test game as its own process (from <build>/bin/games) with its
// standard output captured, for the tests that drive the games.

#include <string>
#include <vector>

#include "platform/base/scoped_fd.h"

namespace vesk::games {

struct GameRun {
  int pid = -1;
  platform::ScopedFd out;  // read end of the game's stdout
  platform::ScopedFd in;   // write end of the game's stdin (with `with_stdin`)
};

struct GameResult {
  int exit_code = -1;  // 128 + signal when the game was killed by one
  std::string output;
  std::string last_line;
};

// `env`: extra environment entries ("NAME=value") on top of this process's.
// `with_stdin`: the game reads its stdin from `in`, else it inherits ours.
GameRun StartGame(const std::string& name,
                  const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {},
                  bool with_stdin = false);
// Reads the output to its end and reaps the game.
GameResult FinishGame(GameRun run);
GameResult RunGame(const std::string& name,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {});

}  // namespace vesk::games

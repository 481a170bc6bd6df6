#include "testing/games/audio/game_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace vesk::games {
namespace {

std::string Program(const std::string& name) {
  const char* build = std::getenv("VESK_BUILD_DIR");
  return std::string(build ? build : "..") + "/bin/games/" + name;
}

}  // namespace

GameRun StartGame(const std::string& name,
                  const std::vector<std::string>& args,
                  const std::vector<std::string>& env,
                  bool with_stdin) {
  GameRun run;
  platform::ScopedFd out_write, in_read;
  if (!platform::CreatePipe(&run.out, &out_write, O_CLOEXEC))
    return run;
  if (with_stdin && !platform::CreatePipe(&in_read, &run.in, O_CLOEXEC)) {
    run.out.reset();
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  if (with_stdin)
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  std::string path = Program(name);
  std::vector<char*> argv{path.data()};
  std::vector<std::string> args_copy = args;
  for (std::string& a : args_copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    envp.push_back(*e);
  for (std::string& e : env_copy)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&run.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

GameResult FinishGame(GameRun run) {
  GameResult result;
  run.in.reset();
  if (run.pid < 0) {
    result.output = "the game could not be started";
    return result;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(run.out.get(), buffer, sizeof(buffer))) > 0)
    result.output.append(buffer, n);
  run.out.reset();
  int status = 0;
  waitpid(run.pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  size_t end = result.output.find_last_not_of('\n');
  if (end != std::string::npos) {
    size_t start = result.output.rfind('\n', end);
    result.last_line = result.output.substr(start == std::string::npos ? 0 : start + 1,
                                            end - (start == std::string::npos ? 0 : start + 1) + 1);
  }
  return result;
}

GameResult RunGame(const std::string& name,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  return FinishGame(StartGame(name, args, env));
}

}  // namespace vesk::games

// Stand-in for the updater program. The agent starts it as
//   updater vesk-update-check   (exit 0: update needed, 1: none, other: failed)
//   updater vesk-update-run     (elevated; installs the update)
// Environment:
//   UPDATER_LOG        file to append one line per start to (mode and pid)
//   UPDATER_EXIT       exit code of the check (default 1, no update needed)
//   UPDATER_RUN_EXIT   exit code of the run (default 0)
//   UPDATER_DELAY_MS   pause before exiting (default 0); "hang" waits forever
//   UPDATER_SIGNAL     end the check by raising this signal instead
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    return fallback;
  return static_cast<int>(std::strtol(v, nullptr, 10));
}

void Record(const std::string& line) {
  const char* path = std::getenv("UPDATER_LOG");
  if (!path)
    return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  Record(mode + " pid " + std::to_string(getpid()) + " args " + std::to_string(argc - 1));
  if (mode != "vesk-update-check" && mode != "vesk-update-run")
    return 64;

  const char* delay = std::getenv("UPDATER_DELAY_MS");
  if (delay && std::strcmp(delay, "hang") == 0) {
    for (;;)
      pause();
  }
  int ms = EnvInt("UPDATER_DELAY_MS", 0);
  if (ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));

  if (mode == "vesk-update-run")
    return EnvInt("UPDATER_RUN_EXIT", 0);
  if (int sig = EnvInt("UPDATER_SIGNAL", 0))
    raise(sig);
  return EnvInt("UPDATER_EXIT", 1);
}

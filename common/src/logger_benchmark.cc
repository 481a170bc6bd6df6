// Cost of one log line, the hot path of every thread: time stamp, AES-ECB,
// base64 and one write, under the logger's lock.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "common/src/logger.h"
#include "platform/test_support/scratch_dir.h"

namespace vesk {
namespace {

void BM_LogLine(benchmark::State& state) {
  const test::ScratchDir scratch("vesk-logger-benchmark");
  if (scratch.path().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  Logger log("N");
  LoggerConfig config;
  config.directory = scratch.path() + "/";
  config.encrypt = state.range(0) != 0;
  config.key_suffix = "7F3A";
  config.mac_text = [] { return std::string("00:1A:2B:3C:4D:5E"); };
  log.SetConfig(config);
  if (!log.Open(false)) {
    state.SkipWithError("log does not open");
    return;
  }
  const std::string text = "Info: a typical line of the signaling client, about 80 characters long";
  for (auto _ : state)
    log.Write(text);
  log.Close();
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();

// What the host's thread pays for a breadcrumb and for a handled exception,
// against a plain formatted write of the same text to a file. The reporter
// runs against a server port where nobody listens, in a folder of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "crash_reporter/hvcr_plugin.h"
#include "crash_reporter/report_builder.h"
#include "crash_reporter/sys_info.h"
#include "platform/base/scoped_fd.h"
#include "platform/test_support/scratch_dir.h"

namespace hvcr {
namespace {

const char kText[] = "Warning: a typical line of the host, about eighty characters long, once more";

const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = vesk::test::TempRoot() + "/hvcr-benchmark-XXXXXX";
    const std::string dir = mkdtemp(pattern.data()) ? pattern : vesk::test::TempRoot();
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    setenv("VESK_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);
    setenv("HVCR_SERVER_HOST", "127.0.0.1", 1);
    setenv("HVCR_SERVER_PORT", "9", 1);
    setenv("HVCR_HTTP_TIMEOUT_MS", "1000", 1);
    return dir;
  }();
  return folder;
}

HvcrPlugin* Started() {
  static HvcrPlugin* plugin = [] {
    Folder();
    HvcrPlugin& p = HvcrPlugin::Get();
    return p.Initialize("com.example.benchmark", "", "") ? &p : nullptr;
  }();
  return plugin;
}

void BM_FormattedWrite(benchmark::State& state) {
  const vesk::platform::ScopedFd fd(
      open((Folder() + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  char line[256];
  for (auto _ : state) {
    const int n = snprintf(line, sizeof(line), "%s\n", kText);
    benchmark::DoNotOptimize(write(fd.get(), line, static_cast<size_t>(n)));
  }
}
BENCHMARK(BM_FormattedWrite);

// The store is full after the first hundred: every add then rewrites a trail
// of 100 entries.
void BM_Breadcrumb(benchmark::State& state) {
  HvcrPlugin* plugin = Started();
  if (!plugin) {
    state.SkipWithError("the reporter did not start");
    return;
  }
  for (auto _ : state)
    plugin->AddBreadcrumb(kText, kUserDefined);
}
BENCHMARK(BM_Breadcrumb);

// A handled exception within 30 s of the last one that passed: what a host
// that reports many of them pays for all but one.
void BM_HandledExceptionLimited(benchmark::State& state) {
  HvcrPlugin* plugin = Started();
  if (!plugin) {
    state.SkipWithError("the reporter did not start");
    return;
  }
  plugin->SaveExceptionInfo(kText);
  for (auto _ : state)
    benchmark::DoNotOptimize(plugin->SaveExceptionInfo(kText));
}
BENCHMARK(BM_HandledExceptionLimited);

// The document of a handled exception that passes: dominated by the 500 ms
// processor-load sample; the upload comes on top.
void BM_HandledExceptionDocument(benchmark::State& state) {
  const SysInfo sys;
  AppRecord record;
  record.execution_id = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    ReportBuilder builder(ReportSource{"com.example.benchmark", "device"}, &record, &sys);
    builder.SetData(kText);
    benchmark::DoNotOptimize(
        builder.BuildCrashDocument(kStacktrace, "now", true, Json::Value(), false));
  }
}
BENCHMARK(BM_HandledExceptionDocument)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hvcr

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(hvcr::Folder());
  return 0;
}

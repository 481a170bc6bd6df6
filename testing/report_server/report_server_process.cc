#include "testing/report_server/report_server_process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process/spawn.h"
#include "platform/test_support/wait.h"

namespace vesk::report_server {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
}  // namespace

ReportServerProcess::ReportServerProcess(std::string root) : root_(std::move(root)) {
  const char* build = std::getenv("VESK_BUILD_DIR");
  certs_ = std::string(build ? build : "..") + "/testing/crash_report_server/";
  SetScript(R"({"mode": "ok"})");
}

ReportServerProcess::~ReportServerProcess() {
  Stop();
}

bool ReportServerProcess::Start(const std::string& cert) {
  const char* src = std::getenv("VESK_SOURCE_DIR");
  const std::string script =
      std::string(src ? src : "../..") + "/testing/report_server/report_server.py";
  const std::string port_file = root_ + "/port";
  std::error_code ec;
  fs::remove(port_file, ec);
  const platform::SpawnResult started =
      platform::SpawnProcess(platform::FindProgramInPath("python3"),
                             {script, "--cert", certs_ + cert + "-cert.pem", "--key",
                              certs_ + cert + "-key.pem", "--port-file", port_file, "--log",
                              root_ + "/server.jsonl", "--script", root_ + "/script.json"});
  if (!started.started)
    return false;
  pid_ = started.pid;
  test::WaitUntil([&] { return fs::exists(port_file); });
  std::ifstream(port_file) >> port_;
  return fs::exists(port_file);
}

void ReportServerProcess::Stop() {
  if (pid_ > 0) {
    platform::KillProcess(pid_);
    platform::WaitForExit(pid_, platform::kInfiniteWait, nullptr);
    pid_ = -1;
  }
}

void ReportServerProcess::SetScript(const std::string& json) {
  std::ofstream(root_ + "/script.part") << json;
  std::error_code ec;
  fs::rename(root_ + "/script.part", root_ + "/script.json", ec);
}

std::vector<Json::Value> ReportServerProcess::Records(size_t count) const {
  std::vector<Json::Value> out;
  test::WaitUntil([&] {
    out.clear();
    std::ifstream f(root_ + "/server.jsonl");
    std::string line;
    while (std::getline(f, line)) {
      Json::Value v;
      std::istringstream in(line);
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr))
        out.push_back(v);
    }
    return out.size() >= count;
  });
  return out;
}

void ReportServerProcess::ClearRecords() {
  std::error_code ec;
  fs::remove(root_ + "/server.jsonl", ec);
}

}  // namespace vesk::report_server

// The gateway stand-in as a program, for running the agent by hand:
//   vesk-gateway --keys <dir> [--port <n>] [--port-file <file>]
//                [--viewer-port <n> --page-dir <dir> [--viewer-port-file <file>]]
//       serves until SIGINT/SIGTERM, one line per message on stderr; with a
//       viewer port, also the viewer page a person opens to watch and play
//       (see viewer_side.h). Port 0 takes a free one; a port file receives
//       the port once it listens (written whole, then renamed into place).
//       --refuse <command>[:<n>] (repeatable) answers the agent's requests of
//       that command with 500 "Error" (only the first n of them with :n), to
//       see how the agent lives with a gateway that refuses.
//   vesk-gateway --keys <dir> --print-key     prints the agent's gateway_public_key
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/gateway/fake_gateway.h"
#include "testing/gateway/viewer_side.h"
#include "testing/net/port_file.h"

namespace {
std::atomic<bool> g_stop{false};
void OnSignal(int) {
  g_stop = true;
}
}  // namespace

int main(int argc, char** argv) {
  vesk::gateway::FakeGateway::Options options;
  bool print_key = false;
  std::string keys = vesk::gateway::TestKeyDir();
  std::string port_file, viewer_port_file, page_dir;
  int viewer_port = -1;
  // Command refused, and how many times (-1: always).
  std::vector<std::pair<std::string, int>> refusals;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--port") && has_value)
      options.port = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--keys") && has_value)
      keys = std::string(argv[++i]) + "/";
    else if (!std::strcmp(argv[i], "--print-key"))
      print_key = true;
    else if (!std::strcmp(argv[i], "--port-file") && has_value)
      port_file = argv[++i];
    else if (!std::strcmp(argv[i], "--viewer-port") && has_value)
      viewer_port = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--viewer-port-file") && has_value)
      viewer_port_file = argv[++i];
    else if (!std::strcmp(argv[i], "--page-dir") && has_value)
      page_dir = argv[++i];
    else if (!std::strcmp(argv[i], "--refuse") && has_value) {
      const std::string what = argv[++i];
      const size_t colon = what.find(':');
      refusals.emplace_back(what.substr(0, colon),
                            colon == std::string::npos ? -1 : std::atoi(what.c_str() + colon + 1));
    }
  }
  options.gateway_key_pem = keys + "gateway_key.pem";
  options.session_key_pem = keys + "session_key.pem";
  options.verbose = !print_key;
  if (print_key)
    options.port = 0;
  vesk::gateway::FakeGateway gateway(options);
  if (!gateway.Start()) {
    std::fprintf(stderr, "gateway: cannot start: %s\n", gateway.start_error().c_str());
    return 1;
  }
  if (print_key) {
    std::printf("%s\n", gateway.GatewayKeyText().c_str());
    return 0;
  }
  std::fprintf(stderr, "gateway: listening on 127.0.0.1:%d\n", gateway.port());
  for (const auto& [command, times] : refusals) {
    auto left = std::make_shared<std::atomic<int>>(times);
    gateway.On(command, [left](const vesk::gateway::Frame&) -> std::optional<vesk::gateway::Reply> {
      if (left->load() == 0)
        return std::nullopt;
      if (left->load() > 0)
        --*left;
      vesk::gateway::Reply refused;
      refused.code = 500;
      refused.text = "Error";
      return refused;
    });
    std::fprintf(stderr, "gateway: refuses %s%s\n", command.c_str(),
                 times < 0 ? "" : (" " + std::to_string(times) + " time(s)").c_str());
  }
  std::unique_ptr<vesk::gateway::ViewerSide> viewer;
  if (viewer_port >= 0) {
    viewer = std::make_unique<vesk::gateway::ViewerSide>(&gateway, page_dir);
    viewer->set_say([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    std::string error;
    const int bound = viewer->Start(viewer_port, &error);
    if (!bound) {
      std::fprintf(stderr, "gateway: the viewer page cannot listen on 127.0.0.1:%d: %s\n",
                   viewer_port, error.c_str());
      return 1;
    }
    std::fprintf(stderr, "gateway: viewer page on http://127.0.0.1:%d/\n", bound);
    if (!vesk::testing_net::WritePortFile(viewer_port_file, bound)) {
      std::fprintf(stderr, "gateway: cannot write %s\n", viewer_port_file.c_str());
      return 1;
    }
  }
  // The gateway's port file last: once it is there, everything listens.
  if (!vesk::testing_net::WritePortFile(port_file, gateway.port())) {
    std::fprintf(stderr, "gateway: cannot write %s\n", port_file.c_str());
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  while (!g_stop)
    usleep(100000);
  if (viewer)
    viewer->Stop();
  gateway.Stop();
  return 0;
}

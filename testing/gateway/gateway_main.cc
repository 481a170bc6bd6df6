// The gateway stand-in as a program, for running the agent by hand:
//   vesk-gateway --keys <dir> [--port <n>]   serves until SIGINT/SIGTERM,
//                                             one line per message on stderr
//   vesk-gateway --keys <dir> --print-key     prints the agent's gateway_public_key
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/gateway/fake_gateway.h"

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
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc)
      options.port = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--keys") && i + 1 < argc)
      keys = std::string(argv[++i]) + "/";
    else if (!std::strcmp(argv[i], "--print-key"))
      print_key = true;
  }
  options.gateway_key_pem = keys + "gateway_key.pem";
  options.session_key_pem = keys + "session_key.pem";
  options.verbose = !print_key;
  vesk::gateway::FakeGateway gateway(options);
  if (print_key)
    options.port = 0;
  if (!gateway.Start()) {
    std::fprintf(stderr, "gateway: cannot start\n");
    return 1;
  }
  if (print_key) {
    std::printf("%s\n", gateway.GatewayKeyText().c_str());
    return 0;
  }
  std::fprintf(stderr, "gateway: listening on 127.0.0.1:%d\n", gateway.port());
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  while (!g_stop)
    usleep(100000);
  return 0;
}

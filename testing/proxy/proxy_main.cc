// The local-proxy stand-in as a program, for running the agent by hand:
//   vesk-proxy [--port <n>] [--port-file <file>]
//       listens until SIGINT/SIGTERM and prints what the agent sends; port 0
//       takes a free one, and the port file receives the port once it listens
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/net/port_file.h"
#include "testing/proxy/fake_proxy.h"

namespace {
std::atomic<bool> g_stop{false};
void OnSignal(int) {
  g_stop = true;
}
}  // namespace

int main(int argc, char** argv) {
  int port = 20278;
  std::string port_file;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--port"))
      port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--port-file"))
      port_file = argv[i + 1];
  }
  vesk::proxy::FakeProxy proxy;
  if (!proxy.Start(port)) {
    std::fprintf(stderr, "proxy: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "proxy: listening on 127.0.0.1:%d\n", proxy.port());
  if (!vesk::testing_net::WritePortFile(port_file, proxy.port())) {
    std::fprintf(stderr, "proxy: cannot write %s\n", port_file.c_str());
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  size_t shown = 0;
  while (!g_stop) {
    usleep(100000);
    auto packets = proxy.Packets();
    for (; shown < packets.size(); ++shown) {
      const auto& p = packets[shown];
      if (p.kind == vesk::proxy::AgentPacket::kEvent)
        std::fprintf(stderr, "proxy: event %u %s=%s\n", p.event, p.key.c_str(), p.value.c_str());
      else if (p.kind == vesk::proxy::AgentPacket::kHello)
        std::fprintf(stderr, "proxy: hello %u\n", p.sequence);
    }
  }
  return 0;
}

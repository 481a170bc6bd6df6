// Stand-in for the statistics daemon: listens on 127.0.0.1, reads the
// agent's statistics records and checks their framing (its own reader, not
// the agent's), and writes one line per event to the output file:
//
//   listen <port>
//   connect <connection>
//   record <connection> <index> total=<w0> word1=<w1> time=<w2> textlen=<w3> framing=<ok|bad:why>
//       text=<the text, or "<omitted>" when longer than 64 KiB>
//   close <connection> <why> pending=<bytes of an incomplete record>
//
// (the record line is one line). Options:
//   --port=N          port to listen on (0: any free port; default 59595)
//   --port-file=PATH  written with the port once listening
//   --out=PATH        the event file (default: standard output)
//   --close-after=N   close a connection after N records
//   --no-read         accept connections but never read them
//   --max-record=N    largest record accepted (default 64 MiB); larger ends the connection
//
// A record with bad framing is logged and ends its connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/base/scoped_fd.h"

namespace {

struct Options {
  int port = 59595;
  std::string port_file;
  std::string out;
  long close_after = 0;
  bool no_read = false;
  uint64_t max_record = 64ull << 20;
};

struct Client {
  vesk::platform::ScopedFd socket;
  int id = 0;
  std::vector<uint8_t> buffer;
  long records = 0;
};

FILE* g_out = stdout;
constexpr size_t kMaxTextShown = 64 * 1024;

void Event(const std::string& line) {
  std::fputs(line.c_str(), g_out);
  std::fputc('\n', g_out);
  std::fflush(g_out);
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool StartsWith(const char* arg, const char* prefix, const char** value) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(arg, prefix, n) != 0)
    return false;
  *value = arg + n;
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* v = nullptr;
    if (StartsWith(argv[i], "--port=", &v))
      o->port = std::atoi(v);
    else if (StartsWith(argv[i], "--port-file=", &v))
      o->port_file = v;
    else if (StartsWith(argv[i], "--out=", &v))
      o->out = v;
    else if (StartsWith(argv[i], "--close-after=", &v))
      o->close_after = std::atol(v);
    else if (StartsWith(argv[i], "--max-record=", &v))
      o->max_record = std::strtoull(v, nullptr, 10);
    else if (std::strcmp(argv[i], "--no-read") == 0)
      o->no_read = true;
    else
      return false;
  }
  return o->port >= 0 && o->port <= 65535;
}

// Takes every whole record out of the client's buffer. False when the
// connection must end (bad framing, too large, enough records).
bool TakeRecords(const Options& o, Client* c, std::string* why) {
  for (;;) {
    if (c->buffer.size() < 4)
      return true;
    const uint32_t total = Le32(c->buffer.data());
    if (total < 17) {
      *why = "bad-length";
      return false;
    }
    if (total > o.max_record) {
      *why = "too-large";
      return false;
    }
    if (c->buffer.size() < total)
      return true;
    const uint8_t* r = c->buffer.data();
    const uint32_t word1 = Le32(r + 4);
    const uint32_t time = Le32(r + 8);
    const uint32_t textlen = Le32(r + 12);
    std::string framing = "ok";
    if (word1 != 0)
      framing = "bad:word1";
    else if (textlen != total - 16)
      framing = "bad:textlen";
    else if (r[total - 1] != 0)
      framing = "bad:nul";
    else if (std::memchr(r + 16, 0, total - 17) != nullptr)
      framing = "bad:embedded-nul";
    const size_t shown = total - 17;
    std::string text = shown <= kMaxTextShown
                           ? std::string(reinterpret_cast<const char*>(r + 16), shown)
                           : std::string("<omitted>");
    for (char& ch : text)
      if (ch == '\n' || ch == '\0')
        ch = ' ';
    ++c->records;
    Event("record " + std::to_string(c->id) + " " + std::to_string(c->records) +
          " total=" + std::to_string(total) + " word1=" + std::to_string(word1) +
          " time=" + std::to_string(time) + " textlen=" + std::to_string(textlen) +
          " framing=" + framing + " text=" + text);
    c->buffer.erase(c->buffer.begin(), c->buffer.begin() + total);
    if (framing != "ok") {
      *why = "bad-framing";
      return false;
    }
    if (o.close_after > 0 && c->records >= o.close_after) {
      *why = "close-after";
      return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: statsd [--port=N] [--port-file=PATH] [--out=PATH] "
                 "[--close-after=N] [--no-read] [--max-record=N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!o.out.empty()) {
    g_out = std::fopen(o.out.c_str(), "a");
    if (!g_out) {
      std::perror("statsd: --out");
      return 1;
    }
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (o.no_read) {
    // Small receive buffers (inherited by accepted sockets), so that a
    // sender fills them soon.
    const int small = 64 * 1024;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(o.port));
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("statsd: listen");
    return 1;
  }
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  Event("listen " + std::to_string(port));
  if (!o.port_file.empty()) {
    const std::string temp = o.port_file + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f || std::fprintf(f, "%d\n", port) < 0 || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), o.port_file.c_str()) != 0) {
      std::perror("statsd: --port-file");
      return 1;
    }
  }

  std::map<int, Client> clients;  // by descriptor
  int next_id = 0;
  std::vector<uint8_t> chunk(256 * 1024);
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (const auto& [fd, client] : clients)
      fds.push_back({fd, static_cast<short>(o.no_read ? 0 : POLLIN), 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      std::perror("statsd: poll");
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Client& c = clients[fd];
        c.socket.reset(fd);
        c.id = ++next_id;
        Event("connect " + std::to_string(c.id));
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents)
        continue;
      const int fd = fds[i].fd;
      Client& c = clients[fd];
      std::string why;
      bool keep = true;
      if (o.no_read) {
        // Only a hang-up or an error is reported for a connection not read.
        Event("close " + std::to_string(c.id) + " hang-up pending=0");
        clients.erase(fd);
        continue;
      }
      const ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n > 0) {
        c.buffer.insert(c.buffer.end(), chunk.begin(), chunk.begin() + n);
        keep = TakeRecords(o, &c, &why);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        why = n == 0 ? "peer-closed" : "error";
        keep = false;
      }
      if (!keep) {
        Event("close " + std::to_string(c.id) + " " + why +
              " pending=" + std::to_string(c.buffer.size()));
        clients.erase(fd);
      }
    }
  }
}

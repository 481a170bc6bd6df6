// Stand-in for the login-window program. The agent starts it as
//   vlg vesk-login <sign-in address> <port>
// or
//   vlg sessionIDdelete <session id>
// In login mode it connects to 127.0.0.1:<port> and plays a script of
// messages in the login-window wire format (little-endian 32-bit words:
// keep-alive 501, result 0 + length + text), recording the agent's answers.
//
// Environment:
//   VLG_LOG     file to append a record of the run to (argv, answers)
//   VLG_SCRIPT  file with one command per line, or
//   VLG_STEPS   the same commands separated by ';'
// Without a script: one keep-alive, then a result built from VLG_RESULT (or a
// built-in sample result).
//
// Commands:
//   keepalive            send 501, read the one-byte answer
//   result <text>        send a result carrying <text>, read the answer
//   result_len <n> <t>   send a result that declares length <n> but carries <t>
//   result_size <n>      send a result of <n> bytes of 'x'
//   word <n>             send one 32-bit word, no answer read
//   chunk <n>            from now on write in pieces of <n> bytes, 20 ms apart
//   batch / flush        collect the following sends and write them at once;
//                        answers are read after the flush
//   sleep <ms>           pause
//   close                close the connection and end
//   wait_close           read until the agent closes the connection
//   keepalives <ms>      keep-alive every <ms> until the agent closes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/errno_text.h"
#include "platform/base/scoped_fd.h"

namespace {

FILE* g_log = nullptr;

void Record(const std::string& line) {
  if (!g_log)
    return;
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

void AppendWord(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

class Session {
 public:
  explicit Session(vesk::platform::ScopedFd fd) : fd_(std::move(fd)) {}

  void Send(const std::string& bytes, int answers) {
    if (batching_) {
      pending_ += bytes;
      pending_answers_ += answers;
      return;
    }
    Write(bytes);
    ReadAnswers(answers);
  }

  void BeginBatch() { batching_ = true; }
  void Flush() {
    batching_ = false;
    std::string bytes;
    bytes.swap(pending_);
    int answers = pending_answers_;
    pending_answers_ = 0;
    Write(bytes);
    ReadAnswers(answers);
  }
  void SetChunk(size_t n) { chunk_ = n; }

  // Reads until the peer closes; true when it did.
  bool WaitClose() {
    char c;
    for (;;) {
      ssize_t r = recv(fd_.get(), &c, 1, 0);
      if (r == 0) {
        Record("closed");
        return true;
      }
      if (r < 0) {
        if (errno == EINTR)
          continue;
        Record("closed");
        return true;
      }
      Record("unexpected " + std::to_string(static_cast<unsigned char>(c)));
    }
  }

  bool closed() const { return closed_; }
  void Close() {
    fd_.reset();
    closed_ = true;
  }

 private:
  void Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      size_t n = bytes.size() - off;
      if (chunk_ > 0 && n > chunk_)
        n = chunk_;
      ssize_t w = send(fd_.get(), bytes.data() + off, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR)
          continue;
        Record("send failed " + vesk::platform::ErrnoText(errno));
        closed_ = true;
        return;
      }
      off += static_cast<size_t>(w);
      if (chunk_ > 0 && off < bytes.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void ReadAnswers(int answers) {
    for (int i = 0; i < answers && !closed_; ++i) {
      unsigned char c;
      ssize_t r;
      do {
        r = recv(fd_.get(), &c, 1, 0);
      } while (r < 0 && errno == EINTR);
      if (r == 1) {
        Record("answer " + std::to_string(c));
      } else {
        Record("answer closed");
        closed_ = true;
      }
    }
  }

  vesk::platform::ScopedFd fd_;
  bool closed_ = false;
  bool batching_ = false;
  std::string pending_;
  int pending_answers_ = 0;
  size_t chunk_ = 0;
};

std::string ResultBytes(uint32_t declared, const std::string& text) {
  std::string b;
  AppendWord(&b, 0);
  AppendWord(&b, declared);
  b += text;
  return b;
}

std::vector<std::string> LoadScript() {
  std::vector<std::string> lines;
  if (const char* path = std::getenv("VLG_SCRIPT")) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      lines.push_back(line);
    return lines;
  }
  if (const char* steps = std::getenv("VLG_STEPS")) {
    std::stringstream ss(steps);
    std::string line;
    while (std::getline(ss, line, ';'))
      lines.push_back(line);
    return lines;
  }
  const char* result = std::getenv("VLG_RESULT");
  std::string text = result ? result
                            : "standin-token$^$$^$$^$Stand-in User$^$standin-sid$^$standin-ssec"
                              "$^$AVAILABLE_TRUE$^$ISCAFEIP_FALSE$^$SESSION_REFRESH_FALSE"
                              "$^$AUTO_FALSE$^$hp_email$^$$^$standin@example.invalid";
  lines.push_back("keepalive");
  lines.push_back("result " + text);
  return lines;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

int RunScript(Session* s) {
  for (const std::string& raw : LoadScript()) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#')
      continue;
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (s->closed() && cmd != "sleep")
      break;
    if (cmd == "keepalive") {
      std::string b;
      AppendWord(&b, 501);
      s->Send(b, 1);
    } else if (cmd == "result") {
      s->Send(ResultBytes(static_cast<uint32_t>(arg.size()), arg), 1);
    } else if (cmd == "result_len") {
      size_t sp2 = arg.find(' ');
      uint32_t n = static_cast<uint32_t>(std::strtoul(arg.substr(0, sp2).c_str(), nullptr, 10));
      std::string text = sp2 == std::string::npos ? "" : arg.substr(sp2 + 1);
      s->Send(ResultBytes(n, text), 1);
    } else if (cmd == "result_size") {
      size_t n = std::strtoul(arg.c_str(), nullptr, 10);
      s->Send(ResultBytes(static_cast<uint32_t>(n), std::string(n, 'x')), 1);
    } else if (cmd == "word") {
      std::string b;
      AppendWord(&b, static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10)));
      s->Send(b, 0);
    } else if (cmd == "chunk") {
      s->SetChunk(std::strtoul(arg.c_str(), nullptr, 10));
    } else if (cmd == "batch") {
      s->BeginBatch();
    } else if (cmd == "flush") {
      s->Flush();
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::strtoul(arg.c_str(), nullptr, 10)));
    } else if (cmd == "close") {
      s->Close();
      Record("closed by vlg");
      return 0;
    } else if (cmd == "wait_close") {
      s->WaitClose();
      return 0;
    } else if (cmd == "keepalives") {
      unsigned long ms = std::strtoul(arg.c_str(), nullptr, 10);
      std::string b;
      AppendWord(&b, 501);
      while (!s->closed()) {
        s->Send(b, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
      return 0;
    } else {
      Record("unknown command " + cmd);
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("VLG_LOG"))
    g_log = std::fopen(path, "a");
  std::string args = "argv";
  for (int i = 1; i < argc; ++i)
    args += std::string(" [") + argv[i] + "]";
  Record(args);

  if (argc == 3 && std::strcmp(argv[1], "sessionIDdelete") == 0)
    return 0;
  if (argc != 4 || std::strcmp(argv[1], "vesk-login") != 0) {
    Record("bad command line");
    return 2;
  }
  char* end = nullptr;
  unsigned long port = std::strtoul(argv[3], &end, 10);
  if (!end || *end != '\0' || port == 0 || port > 65535) {
    Record("bad port");
    return 2;
  }

  vesk::platform::ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Record("connect failed " + vesk::platform::ErrnoText(errno));
    return 3;
  }
  Record("connected");
  Session session(std::move(fd));
  int rc = RunScript(&session);
  Record("done");
  return rc;
}

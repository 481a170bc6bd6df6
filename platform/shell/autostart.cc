#include "platform/shell/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/scoped_fd.h"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/')
    return xdg;
  const char* home = std::getenv("HOME");
  if (home && *home == '/')
    return std::string(home) + "/.config";
  return {};
}

bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  ScopedFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.is_valid())
    return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      fd.reset();
      unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd.get()) != 0 || fd.Close() != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string AutostartEntryPath(const std::string& name) {
  const std::string config = ConfigHome();
  if (config.empty())
    return {};
  return config + "/autostart/" + name + ".desktop";
}

std::optional<std::string> QuoteExecProgram(const std::string& program) {
  if (program.empty() || program[0] != '/')
    return std::nullopt;
  // Inside double quotes '"', '`', '$' and '\' are escaped with a backslash;
  // the value's own escape rule then doubles every backslash; '%' is a field
  // code unless doubled.
  std::string out = "\"";
  for (char c : program) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      return std::nullopt;
    if (c == '"' || c == '`' || c == '$')
      out += "\\\\";
    if (c == '\\')
      out += "\\\\\\";
    if (c == '%')
      out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> UnquoteExecProgram(const std::string& exec) {
  // The value's escapes first (\\ \s \n \t \r), then the quoting.
  std::string value;
  for (size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      value += exec[i];
      continue;
    }
    const char next = exec[++i];
    value += next == 's'   ? ' '
             : next == 'n' ? '\n'
             : next == 't' ? '\t'
             : next == 'r' ? '\r'
                           : next;
  }
  std::string out;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    for (size_t i = 1; i + 1 < value.size(); ++i) {
      char c = value[i];
      if (c == '"')
        return std::nullopt;  // more than one argument
      if (c == '\\' && i + 2 < value.size())
        c = value[++i];
      if (c == '%' && i + 2 < value.size() && value[i + 1] == '%')
        ++i;
      out += c;
    }
  } else {
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\')
        return std::nullopt;
      if (c == '%' && (i + 1 == value.size() || value[i + 1] != '%'))
        return std::nullopt;  // a field code
      if (c == '%')
        ++i;
      out += c;
    }
  }
  if (out.empty() || out[0] != '/')
    return std::nullopt;
  return out;
}

bool WriteAutostartEntry(const std::string& name, const std::string& program) {
  const std::string path = AutostartEntryPath(name);
  const std::optional<std::string> exec = QuoteExecProgram(program);
  if (path.empty() || !exec)
    return false;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec)
    return false;
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + *exec +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return WriteWhole(path, text);
}

bool RemoveAutostartEntry(const std::string& name) {
  const std::string path = AutostartEntryPath(name);
  if (path.empty())
    return false;
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<std::string> ReadAutostartProgram(const std::string& name) {
  const std::string path = AutostartEntryPath(name);
  if (path.empty())
    return std::nullopt;
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  std::string line;
  bool in_entry = false;
  std::optional<std::string> program;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry)
      continue;
    if (line.rfind("Hidden=true", 0) == 0)
      return std::nullopt;  // an entry the user turned off
    if (line.rfind("Exec=", 0) == 0)
      program = UnquoteExecProgram(line.substr(5));
  }
  return program;
}

}  // namespace vesk::platform

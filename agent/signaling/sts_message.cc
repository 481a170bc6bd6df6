#include "agent/signaling/sts_message.h"

#include <charconv>

namespace vesk {
namespace {

constexpr std::string_view kVersion = "STS/1.0";

StsScan Malformed(std::string error) {
  StsScan scan;
  scan.result = StsScanResult::kMalformed;
  scan.error = std::move(error);
  return scan;
}

StsScan Incomplete(size_t seen) {
  if (seen > kMaxStsMessageSize)
    return Malformed("message longer than " + std::to_string(kMaxStsMessageSize) + " bytes");
  return {};
}

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\r' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool IsPrefixOfOne(std::string_view token) {
  for (std::string_view word : {std::string_view("GET"), std::string_view("POST"), kVersion}) {
    if (word.substr(0, token.size()) == token)
      return true;
  }
  return false;
}

// Leading decimal digits as a number (0 without digits or beyond int32).
int32_t LeadingNumber(std::string_view text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return ec == std::errc() ? value : 0;
}

}  // namespace

StsScan ScanStsMessage(std::string_view bytes, StsMessage* out) {
  // The first token tells early whether the bytes can become a message.
  size_t blank = bytes.find(' ');
  std::string_view first = bytes.substr(0, std::min(blank, bytes.find('\n')));
  if (!IsPrefixOfOne(first))
    return Malformed("unknown method or version \"" + std::string(first.substr(0, 16)) + "\"");

  size_t line_end = bytes.find('\n');
  if (line_end == std::string_view::npos)
    return Incomplete(bytes.size());
  std::string_view line = TrimLine(bytes.substr(0, line_end));

  StsMessage message;
  blank = line.find(' ');
  if (blank == std::string_view::npos)
    return Malformed("start line without blank");
  std::string_view token = line.substr(0, blank);
  std::string_view rest = line.substr(blank + 1);
  if (token == "GET" || token == "POST") {
    size_t second = rest.find(' ');
    if (second == std::string_view::npos || second == 0)
      return Malformed("request line without path or version");
    std::string_view version = rest.substr(second + 1);
    if (version.empty() || version.find(' ') != std::string_view::npos)
      return Malformed("request line with a bad version");
    message.is_request = true;
    message.method = std::string(token);
    message.path = std::string(rest.substr(0, second));
  } else if (token == kVersion) {
    size_t second = rest.find(' ');
    std::string_view code = rest.substr(0, second);
    int32_t value = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    if (code.empty() || ec != std::errc() || end != code.data() + code.size())
      return Malformed("status code is not a number");
    message.status_code = value;
    if (second != std::string_view::npos)
      message.status_text = std::string(rest.substr(second + 1));
  } else {
    return Malformed("unknown method or version \"" + std::string(token.substr(0, 16)) + "\"");
  }

  // Headers up to the empty line.
  size_t position = line_end + 1;
  std::optional<uint32_t> length;
  for (;;) {
    size_t end = bytes.find('\n', position);
    if (end == std::string_view::npos)
      return Incomplete(bytes.size());
    std::string_view header = TrimLine(bytes.substr(position, end - position));
    position = end + 1;
    if (position > kMaxStsMessageSize)
      return Malformed("headers longer than " + std::to_string(kMaxStsMessageSize) + " bytes");
    if (header.empty())
      break;
    size_t colon = header.find(':');
    if (colon == std::string_view::npos)
      return Malformed("header line without colon");
    std::string_view name = Trim(header.substr(0, colon));
    std::string_view value = Trim(header.substr(colon + 1));
    if (name.empty())
      return Malformed("header without name");
    if (name == "l" || name == "Content-Length") {
      if (length)
        return Malformed("second length header");
      uint32_t n = 0;
      for (char c : value) {
        if (c == ' ')
          continue;  // "1 2" reads 12
        if (c < '0' || c > '9')
          return Malformed("length header is not a number");
        n = n * 10 + static_cast<uint32_t>(c - '0');
        if (n > kMaxStsMessageSize)
          return Malformed("body length over " + std::to_string(kMaxStsMessageSize) + " bytes");
      }
      length = n;
    } else if (name == "s") {
      message.sequence = LeadingNumber(value);
    }
  }
  const size_t total = position + length.value_or(0);
  if (total > kMaxStsMessageSize)
    return Malformed("message longer than " + std::to_string(kMaxStsMessageSize) + " bytes");
  if (total > bytes.size())
    return {};
  message.body = std::string(bytes.substr(position, total - position));
  if (out)
    *out = std::move(message);
  StsScan scan;
  scan.result = StsScanResult::kComplete;
  scan.length = total;
  return scan;
}

std::string BuildStsRequest(std::string_view service,
                            std::string_view command,
                            std::optional<int32_t> sequence,
                            std::string_view body) {
  std::string out;
  out.reserve(64 + body.size());
  out.append("POST /").append(service).append("/").append(command).append(" STS/1.0\r\n");
  if (sequence)
    out.append("s: ").append(std::to_string(*sequence)).append("\r\n");
  out.append("l: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

std::string BuildStsReply(int32_t sequence, std::string_view code, std::string_view text) {
  std::string out = "STS/1.0 ";
  out.append(code).append(" ").append(text).append("\r\n");
  out.append("s: ").append(std::to_string(sequence)).append("R\r\n");
  out.append("l: 0\r\n\r\n");
  return out;
}

}  // namespace vesk

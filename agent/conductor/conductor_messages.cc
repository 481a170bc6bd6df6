#include "agent/conductor/conductor_messages.h"

#include <json/writer.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace vesk {

namespace {

constexpr char kVideoLine[] = "m=video";
constexpr char kAnyAddressLine[] = "c=IN IP4 0.0.0.0";

std::vector<std::string> SplitLines(const std::string& sdp) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(sdp.substr(start));
      break;
    }
    lines.push_back(sdp.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (true) {
    size_t end = text.find(' ', start);
    tokens.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return tokens;
}

// The received video line in the offer's payload order: its own media, port
// and protocol, then each of the offer's payload types that the received line
// lists. The port stays the received one: our offer bundles video with port 0,
// and an answer carrying that port would reject the video section.
std::string ReorderVideoLine(const std::string& received, const std::string& offer_sdp) {
  size_t begin = offer_sdp.find(kVideoLine);
  size_t end = offer_sdp.find("\r\n", begin);
  const std::string offer_line =
      offer_sdp.substr(begin, end == std::string::npos ? end : end - begin);
  const std::vector<std::string> offered = SplitBlanks(offer_line);
  std::string received_line = received;
  if (!received_line.empty() && received_line.back() == '\r')
    received_line.pop_back();
  std::vector<std::string> tokens = SplitBlanks(received_line);
  std::string line;
  for (size_t i = 0; i < 3 && i < tokens.size(); ++i)
    line += (i ? " " : "") + tokens[i];
  for (size_t i = 3; i < offered.size(); ++i) {
    if (std::find(tokens.begin() + std::min<size_t>(3, tokens.size()), tokens.end(), offered[i]) !=
        tokens.end()) {
      line += ' ';
      line += offered[i];
    }
  }
  line += '\r';
  return line;
}

bool IsWholeNumber(const std::string& text) {
  if (text.empty() || text.size() > 9)
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

}  // namespace

std::string TextForLog(std::string_view text) {
  if (text.size() <= kMaxLoggedViewerText)
    return std::string(text);
  return std::string(text.substr(0, kMaxLoggedViewerText)) + "...(" + std::to_string(text.size()) +
         " bytes)";
}

std::string ViewerInputForLog(std::string_view text) {
  std::string out;
  size_t at = 0;
  for (size_t key; (key = text.find("\"text\"", at)) != std::string_view::npos;) {
    size_t value = key + 6;
    while (value < text.size() && (text[value] == ' ' || text[value] == ':'))
      ++value;
    if (value >= text.size() || text[value] != '"') {
      out.append(text.substr(at, value - at));
      at = value;
      continue;
    }
    size_t end = value + 1;
    while (end < text.size() && text[end] != '"')
      end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    out.append(text.substr(at, value - at));
    out += "\"<" + std::to_string(end - value - 1) + " bytes>\"";
    at = end + 1;
  }
  if (at < text.size())
    out.append(text.substr(at));
  return TextForLog(out);
}

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

bool MemberText(const Json::Value& root, const char* name, std::string* out) {
  if (!root.isObject() || !root.isMember(name))
    return false;
  const Json::Value& member = root[name];
  if (!member.isConvertibleTo(Json::stringValue) || member.isNull())
    return false;
  *out = member.asString();
  return true;
}

bool ParseIceServers(const std::string& text, rtc::IceServers* servers, std::string* errors) {
  Json::Value root;
  if (!platform::ParseJson(text, &root, errors))
    return false;
  servers->clear();
  if (!root.isArray())
    return true;
  for (const Json::Value& element : root) {
    std::string user_name;
    std::string credential;
    MemberText(element, "user_name", &user_name);
    MemberText(element, "credential", &credential);
    if (!element.isObject() || !element.isMember("urls") || !element["urls"].isArray())
      continue;
    for (const Json::Value& url : element["urls"]) {
      if (!url.isConvertibleTo(Json::stringValue))
        continue;
      rtc::IceServer server;
      server.urls.push_back(url.asString());
      server.username = user_name;
      server.password = credential;
      servers->push_back(std::move(server));
    }
  }
  return true;
}

bool BandwidthLineFor(int32_t level, int32_t view_type, std::string* line, std::string* log_text) {
  const bool web = view_type == 1;
  const char* rate = nullptr;
  switch (level) {
    case 1:
      rate = web ? "10000" : "4500";
      *log_text = "Video Quality onRTCMsg : changed to video-quality 1. value = ";
      break;
    case 2:
      rate = web ? "10000" : "1500";
      *log_text = "Video Quality onRTCMsg : changed to video-quality 2, set use relay env value = ";
      break;
    case 3:
      rate = web ? "1500" : "500";
      *log_text = "Video Quality onRTCMsg : changed to video-quality 3, set use relay env value = ";
      break;
    default:
      return false;
  }
  *line = std::string(kAnyAddressLine) + "\r\nb=AS:" + rate + "\r";
  return true;
}

std::string RewriteRemoteDescription(const std::string& sdp,
                                     const RemoteDescriptionRewrite& rewrite,
                                     std::vector<std::string>* log_lines) {
  const bool reorder =
      rewrite.hardware_wanted && rewrite.offer_sdp.find(kVideoLine) != std::string::npos;
  std::string result;
  result.reserve(sdp.size() + 32);
  bool in_video = false;
  for (std::string line : SplitLines(sdp)) {
    if (line.find(kVideoLine) != std::string::npos) {
      if (reorder)
        line = ReorderVideoLine(line, rewrite.offer_sdp);
      in_video = true;
    } else if (in_video && line.find(kAnyAddressLine) != std::string::npos) {
      std::string bandwidth;
      std::string log_text;
      if (BandwidthLineFor(rewrite.resolution_level, rewrite.view_type, &bandwidth, &log_text)) {
        line = bandwidth;
        if (log_lines)
          log_lines->push_back(log_text + bandwidth);
      }
      in_video = false;
    } else if (line.rfind("m=", 0) == 0) {
      // The video section has ended without the connection line: the
      // bandwidth line belongs to no other section.
      in_video = false;
    }
    result += line;
    result += '\n';
  }
  return result;
}

std::string SessionDescriptionMessage(const std::string& type, const std::string& sdp) {
  Json::Value message;
  message["type"] = type;
  message["sdp"] = sdp;
  return WriteJson(message);
}

std::string CandidateMessage(const std::string& mid, int mline_index, const std::string& line) {
  Json::Value message;
  message["id"] = mid;
  message["label"] = mline_index;
  message["candidate"] = line;
  return WriteJson(message);
}

bool ParseCandidateMessage(const Json::Value& root,
                           std::string* mid,
                           int* mline_index,
                           std::string* line) {
  if (!MemberText(root, "id", mid) || !MemberText(root, "candidate", line))
    return false;
  if (!root.isMember("label"))
    return false;
  const Json::Value& label = root["label"];
  if (label.isInt()) {
    *mline_index = label.asInt();
  } else if (label.isString() && IsWholeNumber(label.asString())) {
    *mline_index = std::stoi(label.asString());
  } else {
    return false;
  }
  return *mline_index >= 0;
}

bool TakeNextObject(std::string* buffer, std::string* object) {
  const size_t open = buffer->find('{');
  if (open == std::string::npos)
    return false;
  // The object ends where its braces balance, braces inside strings (with
  // their escapes) not counted.
  int depth = 0;
  bool in_string = false;
  for (size_t at = open; at < buffer->size(); ++at) {
    const char c = (*buffer)[at];
    if (in_string) {
      if (c == '\\')
        ++at;  // the escaped character, whatever it is
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      *object = buffer->substr(open, at - open + 1);
      buffer->erase(0, at + 1);
      return true;
    }
  }
  return false;
}

bool IsMouseText(std::string_view message, std::string_view pending) {
  if (pending.find('{') != std::string_view::npos)
    return false;  // the message continues an object
  const size_t start = message.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && message.substr(start, 6) == "mouse_";
}

std::string ViewerFaultLog::Note(Kind kind, const std::string& line, uint32_t now_ms) {
  State& state = states_[kind];
  if (!state.seen) {
    state.seen = true;
    state.last_ms = now_ms;
    return line;
  }
  ++state.pending;
  if (now_ms - state.last_ms < kIntervalMs)
    return {};
  const uint32_t count = state.pending;
  state.pending = 0;
  state.last_ms = now_ms;
  return line + " (" + std::to_string(count) + " like it since the last such line)";
}

}  // namespace vesk

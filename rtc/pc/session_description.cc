#include "rtc/pc/session_description.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "rtc/pc/gst_ptr.h"
#include "rtc/pc/session_description_engine.h"

namespace rtc {
namespace {

constexpr size_t kMaxSdpSize = 256 * 1024;
constexpr size_t kMaxCandidateSize = 1024;

bool Fail(SdpParseError* error, const std::string& line, const std::string& description) {
  if (error) {
    error->line = line.substr(0, 256);
    error->description = description;
  }
  return false;
}

bool IsDigits(const std::string& s) {
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The value of a decimal number text of at most `max`; nothing for anything
// else (signs, blanks, too many digits, too large a value).
std::optional<uint32_t> ParseNumber(const std::string& s, uint32_t max) {
  if (!IsDigits(s))
    return std::nullopt;
  const unsigned long long value = std::strtoull(s.c_str(), nullptr, 10);
  if (value > max)
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::vector<std::string> SplitSpaces(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string token;
  while (in >> token)
    out.push_back(token);
  return out;
}

std::vector<std::string> SplitLines(const std::string& sdp) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos)
      end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool ValidMediaLine(const std::string& line) {
  // m=<media> <port>[/<count>] <proto> <fmt> ...
  auto tokens = SplitSpaces(line.substr(2));
  if (tokens.size() < 4)
    return false;
  static const char* kMedia[] = {"audio", "video", "application", "text", "message"};
  if (std::none_of(std::begin(kMedia), std::end(kMedia),
                   [&](const char* m) { return tokens[0] == m; }))
    return false;
  if (!ParseNumber(tokens[1].substr(0, tokens[1].find('/')), 65535))
    return false;
  return tokens[2].find("RTP") != std::string::npos || tokens[2].find("SCTP") != std::string::npos;
}

// b=<type>:<kbps>, the value a decimal number the engine's reader takes as
// it stands (at most INT_MAX).
bool ValidBandwidthLine(const std::string& line) {
  const size_t colon = line.find(':', 2);
  return colon != std::string::npos && colon > 2 &&
         ParseNumber(line.substr(colon + 1), std::numeric_limits<int32_t>::max()).has_value();
}

}  // namespace

const char* SdpTypeToString(SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      return "offer";
    case SdpType::kPrAnswer:
      return "pranswer";
    case SdpType::kAnswer:
      return "answer";
    case SdpType::kRollback:
      return "rollback";
  }
  return "";
}

std::optional<SdpType> SdpTypeFromString(const std::string& type_str) {
  for (SdpType t : {SdpType::kOffer, SdpType::kPrAnswer, SdpType::kAnswer, SdpType::kRollback})
    if (type_str == SdpTypeToString(t))
      return t;
  return std::nullopt;
}

std::unique_ptr<SessionDescription> CreateSessionDescription(SdpType type,
                                                             const std::string& sdp,
                                                             SdpParseError* error) {
  if (type == SdpType::kRollback)
    return std::make_unique<SessionDescription>(type, sdp);
  if (sdp.empty()) {
    Fail(error, "", "Empty session description.");
    return nullptr;
  }
  if (sdp.size() > kMaxSdpSize) {
    Fail(error, "", "Session description too large.");
    return nullptr;
  }
  auto lines = SplitLines(sdp);
  bool has_o = false, has_s = false, has_t = false;
  int media = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) {
      if (i + 1 == lines.size())
        continue;
      Fail(error, line, "Empty line.");
      return nullptr;
    }
    for (unsigned char c : line) {
      if (c < 0x20 && c != '\t') {
        Fail(error, line, "Invalid character in line.");
        return nullptr;
      }
    }
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
      Fail(error, line, "Invalid SDP line.");
      return nullptr;
    }
    if (i == 0 && line != "v=0") {
      Fail(error, line, "Expect line: v=0");
      return nullptr;
    }
    switch (line[0]) {
      case 'o':
        has_o = SplitSpaces(line.substr(2)).size() == 6;
        if (!has_o) {
          Fail(error, line, "Invalid origin line.");
          return nullptr;
        }
        break;
      case 's':
        has_s = true;
        break;
      case 'b':
        if (!ValidBandwidthLine(line)) {
          Fail(error, line, "Invalid bandwidth line.");
          return nullptr;
        }
        break;
      case 't':
        has_t = true;
        break;
      case 'm':
        if (!ValidMediaLine(line)) {
          Fail(error, line, "Invalid media line.");
          return nullptr;
        }
        ++media;
        break;
      default:
        break;
    }
  }
  if (!has_o || !has_s || !has_t) {
    Fail(error, "", "Missing o=, s= or t= line.");
    return nullptr;
  }
  if (media == 0) {
    Fail(error, "", "No media section.");
    return nullptr;
  }
  return std::make_unique<SessionDescription>(type, sdp);
}

std::optional<Candidate> ParseCandidateLine(const std::string& input, SdpParseError* error) {
  std::string line = input;
  if (line.size() > kMaxCandidateSize) {
    Fail(error, "", "Candidate line too long.");
    return std::nullopt;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.pop_back();
  for (unsigned char c : line) {
    if (c < 0x20 || c >= 0x7f) {
      Fail(error, line, "Invalid character in candidate.");
      return std::nullopt;
    }
  }
  if (line.rfind("a=", 0) == 0)
    line = line.substr(2);
  if (line.rfind("candidate:", 0) != 0) {
    Fail(error, line, "Expect line: candidate:<candidate-str>");
    return std::nullopt;
  }
  auto t = SplitSpaces(line.substr(10));
  if (t.size() < 8) {
    Fail(error, line, "Expect at least 8 fields.");
    return std::nullopt;
  }
  Candidate c;
  c.foundation = t[0];
  if (c.foundation.size() > 32 ||
      !std::all_of(c.foundation.begin(), c.foundation.end(),
                   [](unsigned char ch) { return std::isalnum(ch) || ch == '+' || ch == '/'; })) {
    Fail(error, line, "Invalid foundation.");
    return std::nullopt;
  }
  const std::optional<uint32_t> component = ParseNumber(t[1], 256);
  if (!component || *component < 1) {
    Fail(error, line, "Invalid component id.");
    return std::nullopt;
  }
  c.component = static_cast<int>(*component);
  c.protocol = t[2];
  std::transform(c.protocol.begin(), c.protocol.end(), c.protocol.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (c.protocol != "udp" && c.protocol != "tcp") {
    Fail(error, line, "Unsupported transport type.");
    return std::nullopt;
  }
  const std::optional<uint32_t> priority = ParseNumber(t[3], 0xffffffffu);
  if (!priority) {
    Fail(error, line, "Invalid priority.");
    return std::nullopt;
  }
  c.priority = *priority;
  c.address = t[4];
  if (c.address.empty() || c.address.size() > 255 ||
      !std::all_of(c.address.begin(), c.address.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '.' || ch == ':' || ch == '-' || ch == '%';
      })) {
    Fail(error, line, "Invalid connection address.");
    return std::nullopt;
  }
  const std::optional<uint32_t> port = ParseNumber(t[5], 65535);
  if (!port) {
    Fail(error, line, "Invalid port.");
    return std::nullopt;
  }
  c.port = static_cast<int>(*port);
  if (t[6] != "typ" || (t[7] != "host" && t[7] != "srflx" && t[7] != "prflx" && t[7] != "relay")) {
    Fail(error, line, "Invalid candidate type.");
    return std::nullopt;
  }
  c.type = t[7];
  // Extensions come in name/value pairs.
  for (size_t i = 8; i + 1 < t.size(); i += 2) {
    if (t[i] == "raddr")
      c.related_address = t[i + 1];
    else if (t[i] == "rport" && ParseNumber(t[i + 1], 65535))
      c.related_port = static_cast<int>(*ParseNumber(t[i + 1], 65535));
    else if (t[i] == "tcptype")
      c.tcp_type = t[i + 1];
  }
  if ((t.size() - 8) % 2 != 0) {
    Fail(error, line, "Candidate extension without a value.");
    return std::nullopt;
  }
  return c;
}

std::unique_ptr<IceCandidate> CreateIceCandidate(const std::string& sdp_mid,
                                                 int sdp_mline_index,
                                                 const std::string& line,
                                                 SdpParseError* error) {
  auto parsed = ParseCandidateLine(line, error);
  if (!parsed)
    return nullptr;
  if (sdp_mline_index < 0 && sdp_mid.empty()) {
    Fail(error, line, "Candidate has neither a media index nor a mid.");
    return nullptr;
  }
  std::string text = line;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  if (text.rfind("a=", 0) == 0)
    text = text.substr(2);
  return std::make_unique<IceCandidate>(sdp_mid, sdp_mline_index, text, *parsed);
}

std::vector<SdpMediaSection> MediaSectionsOf(const GstSDPMessage* sdp) {
  std::vector<SdpMediaSection> sections;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    SdpMediaSection section;
    if (const gchar* kind = gst_sdp_media_get_media(media))
      section.media = kind;
    // Payload types are 0 to 127; anything else names none.
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const gchar* format = gst_sdp_media_get_format(media, f);
      if (std::optional<uint32_t> type = ParseNumber(format ? format : "", 127))
        section.payload_types.push_back(static_cast<int>(*type));
    }
    // Of a line given twice the last one counts, as for a reader going down
    // the lines.
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "mid") == 0)
        section.mid = attribute->value ? attribute->value : "";
    }
    for (guint b = 0; b < gst_sdp_media_bandwidths_len(media); ++b) {
      const GstSDPBandwidth* bandwidth = gst_sdp_media_get_bandwidth(media, b);
      if (g_strcmp0(bandwidth->bwtype, "AS") == 0)
        section.bandwidth_as_kbps =
            static_cast<int>(std::min<guint>(bandwidth->bandwidth, 1000000));
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

std::vector<SdpMediaSection> ParseMediaSections(const std::string& sdp) {
  GstSdpMessagePtr message;
  gst_sdp_message_new(message.Receive());
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(),
                                   message.get()) != GST_SDP_OK)
    return {};
  return MediaSectionsOf(message.get());
}

}  // namespace rtc
